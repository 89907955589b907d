#!/usr/bin/env python3
"""Runs the source check on a small tree of its own, with clang++.

Each case copies check_sources.py into a temporary tree (the check takes its
tree from its own place), writes the sources and a compile_commands.json,
and runs it with a cache of its own.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLANG = shutil.which("clang++")


class Tree:
    def __init__(self, files, compiler=None):
        self.root = tempfile.mkdtemp(prefix="check-sources-test-")
        os.makedirs(os.path.join(self.root, "scripts", "lib"))
        shutil.copy(os.path.join(HERE, "check_sources.py"), os.path.join(self.root, "scripts", "lib"))
        self.build = os.path.join(self.root, "build")
        os.makedirs(self.build)
        entries = []
        for name, text in files.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)
            if name.endswith(".cpp"):
                entries.append({"directory": self.build, "file": path,
                                "command": f"{compiler or CLANG} -I{self.root} -std=c++20 -o x.o -c {path}"})
        with open(os.path.join(self.build, "compile_commands.json"), "w") as file:
            json.dump(entries, file)

    def check(self, *extra):
        return subprocess.run([sys.executable, os.path.join(self.root, "scripts", "lib", "check_sources.py"),
                               self.build, "--jobs", "2", "--keep-going", "--cache",
                               os.path.join(self.root, "cache"), *extra], capture_output=True, text=True)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipIf(CLANG is None, "clang++ is not installed")
class CheckSourcesTest(unittest.TestCase):
    def tree(self, files, compiler=None):
        tree = Tree(files, compiler)
        self.addCleanup(tree.remove)
        return tree

    def wrapped_clang(self, name, before):
        """A compiler script of that name in a folder of its own that runs
        the bash lines `before`, then clang++; returns the folder and the
        script."""
        directory = tempfile.mkdtemp(prefix="check-sources-compiler-")
        self.addCleanup(shutil.rmtree, directory, True)
        compiler = os.path.join(directory, name)
        with open(compiler, "w") as file:
            file.write(f"#!/bin/bash\n{before}\nexec {CLANG} \"$@\"\n")
        os.chmod(compiler, 0o755)
        return directory, compiler

    def test_a_shared_precompiled_header_hides_no_missing_include(self):
        # Three files include <string> and <vector>, so they share a
        # precompiled header of both; the fourth uses std::vector with
        # <string> alone and must fail, as it does without one.
        uses_both = '#include <string>\n#include <vector>\nstd::vector<std::string> %s;\n'
        tree = self.tree({
            "a.cpp": uses_both % "a", "b.cpp": uses_both % "b", "c.cpp": uses_both % "c",
            "lacks.cpp": "#include <string>\nstd::vector<std::string> lacks;\n",
        })
        result = tree.check()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("lacks.cpp does not compile on its own", result.stderr)
        self.assertIn("4 to compile (3 with one of 1 precompiled headers", result.stderr)
        self.assertIn("1 file(s) do not compile", result.stderr)

    def test_headers_alone_and_the_cache(self):
        tree = self.tree({
            "ok.h": "#pragma once\n#include <string>\ninline std::string ok() { return {}; }\n",
            # Fine after <string> in a source, not alone.
            "lacks.h": "#pragma once\ninline std::string lacks() { return {}; }\n",
            "use.cpp": '#include <string>\n#include "lacks.h"\n#include "ok.h"\n',
        })
        first = tree.check()
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertIn("lacks.h does not compile on its own (header)", first.stderr)
        with open(os.path.join(tree.root, "lacks.h"), "w") as file:
            file.write("#pragma once\n#include <string>\ninline std::string lacks() { return {}; }\n")
        second = tree.check()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(": 2 to compile", second.stderr)  # ok.h passed the first time
        # Passed files are not compiled again, until a header they read changes.
        self.assertIn("0 to compile (0 with one of 0 precompiled headers of the library headers they include), 3 unchanged", tree.check().stderr)
        with open(os.path.join(tree.root, "ok.h"), "a") as file:
            file.write("// changed\n")
        self.assertRegex(tree.check().stderr, r": 2 to compile .*, 1 unchanged")

    def test_a_killed_compile_is_tried_once_more(self):
        # A compiler whose compiles are killed by SIGKILL as many times as a
        # counter file says.
        directory, killer = self.wrapped_clang("killed-clang++", """n=$(cat "$(dirname "$0")/kills")
case " $* " in *" -fsyntax-only "*) if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$(dirname "$0")/kills"; kill -KILL $$; fi ;; esac""")
        count = os.path.join(directory, "kills")
        for kills, passes in ((1, True), (2, False)):
            with self.subTest(kills=kills):
                with open(count, "w") as file:
                    file.write(str(kills))
                tree = self.tree({"one.cpp": "int one;\n"}, compiler=killer)
                result = tree.check()
                self.assertIn("killed by signal 9; trying it once more", result.stderr)
                if passes:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("one.cpp: its compile was killed by signal 9, twice", result.stderr)

    def test_a_new_compiler_version_checks_again(self):
        # The same compiler path saying another version: what passed is
        # compiled again.
        directory, compiler = self.wrapped_clang(
            "versioned-clang++", 'if [ "$1" = --version ]; then cat "$(dirname "$0")/version"; exit 0; fi')
        version = os.path.join(directory, "version")
        tree = self.tree({"one.cpp": "int one;\n"}, compiler=compiler)
        for text, compiles in (("clang version 14.0.6", 1), ("clang version 14.0.6", 0), ("clang version 15.0.7", 1)):
            with self.subTest(version=text):
                with open(version, "w") as file:
                    file.write(text + "\n")
                result = tree.check()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f": {compiles} to compile", result.stderr)


if __name__ == "__main__":
    unittest.main()
