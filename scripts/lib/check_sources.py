#!/usr/bin/env python3
"""Checks that every source file and every header of the tree compiles on its own.

The build compiles each target's sources in batches, where a file sees what
the files before it in its batch included: a file that lacks an include of
its own still builds there, and breaks a build without batches (the default
CMake build, the fuzzers). This compiles every source of a build directory
configured without batches (its compile_commands.json) alone, and every
header of the tree alone (as a header, with the command of a source that
includes it), with -fsyntax-only: no object code, only the parse and the
checks of the compiler named in that directory. Every run checks every
file; nothing is left out for being old. A source whose first line includes
a header checks that header as it compiles, and the header is not compiled
apart.

Files most recently changed come first (uncommitted ones, then by their last
commit), so a new fault shows within seconds. The first file that does not
compile stops the check with the compiler's words and exit status 1
(--keep-going checks them all and names every one that failed). A compile
killed by a signal (the out-of-memory killer) is tried once more; killed
again, it fails the check.

A file that compiled is remembered in a cache shared by every clone of the
machine (paths under the source tree are hashed relative to it): it is
checked again only when the compiler (its path and version), its command,
its text or one of the headers it read changed. So a run after a change
compiles what the change can affect.

Most of a file's compile is the parse of the library headers it includes
(the C++ standard library, Boost.Asio, nlohmann-json, GoogleTest). Files
that include the same ones share a precompiled header of them, built once
per run for each set of options that needs it. A file is given a precompiled
header only when every header in it is one the file itself includes (from
its own text or, unconditionally, through the tree's headers): the
precompiled header then brings nothing the file would not read anyway, so
it cannot hide a missing include. A file that fails with one is compiled
again without it, and the compiler's words are those of that compile.

    check_sources.py <build dir> [--jobs N] [--cache DIR] [--keep-going] [--no-pch] [--times FILE]
"""

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

me = os.environ.get("CHECK_NAME", "check-sources")

# Library headers a precompiled header may hold, as a file names them. The
# standard headers come in levels, each holding the one before: a file gets
# the highest level whose headers it all includes. The rest are taken one by
# one. Chosen by what they cost to parse with clang 14 (about 0.5 s for
# <string> and <vector>, 0.8 s for <memory>, 0.7 s for <functional>, 1.2 s
# for <chrono> and <thread>, 2-3 s each for the libraries) and how many files
# include them (of 1,114 files, 942 include the first level, 623 the third,
# 354 the fourth).
STD_LEVELS = [
    ("string", "vector"),
    ("string", "vector", "memory"),
    ("string", "vector", "memory", "functional", "map"),
    ("string", "vector", "memory", "functional", "map", "cstdint", "chrono", "mutex", "thread", "condition_variable"),
]
LIBRARIES = [
    "engine/core/common/asio.h",  # the tree's own way to include Boost.Asio
    "nlohmann/json.hpp",
    "gtest/gtest.h",
    "gmock/gmock.h",
    "glog/logging.h",
    "benchmark/benchmark.h",
]
# The macros that configure each library (a file's command defines them
# when its target uses the library).
LIBRARY_MACROS = {
    "engine/core/common/asio.h": ("BOOST_",),
    "nlohmann/json.hpp": ("NLOHMANN_", "JSON_"),
    "gtest/gtest.h": ("GTEST_",),
    "gmock/gmock.h": ("GTEST_", "GMOCK_"),
    "glog/logging.h": ("GLOG_", "GFLAGS_"),
    "benchmark/benchmark.h": ("BENCHMARK_",),
}
# Signals that stop a compile from outside, with the check.
OUTSIDE_STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# A precompiled header is built only for this many files or more.
PCH_MIN_FILES = 2


def say(text):
    print(f"{me}: {text}", file=sys.stderr, flush=True)


def git(root, *args):
    result = subprocess.run(["git", "-C", root, *args], capture_output=True)
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


def changed_order(root, files):
    """The files, uncommitted changes first, then by their last commit."""
    rank = {}
    for entry in (git(root, "status", "--porcelain", "-z") or "").split("\0"):
        if len(entry) > 3:
            rank.setdefault(os.path.join(root, entry[3:]), len(rank))
    for name in (git(root, "log", "--format=", "--name-only", "-n", "400") or "").splitlines():
        if name:
            rank.setdefault(os.path.join(root, name), len(rank))
    return sorted(files, key=lambda path: (rank.get(path, len(rank)), path))


def tree_headers(root, build):
    """The headers of the tree: those git tracks, else those under the root but outside build folders."""
    listed = git(root, "ls-files", "-z", "--", "*.h", "*.hpp")
    if listed is not None:
        names = [os.path.join(root, name) for name in listed.split("\0") if name]
        return sorted(path for path in names if os.path.isfile(path))
    found = []
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = [d for d in subdirs if not d.startswith((".", "build")) and
                      os.path.join(directory, d) != build]
        found += [os.path.join(directory, f) for f in files if f.endswith((".h", ".hpp"))]
    return sorted(found)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
CONDITION = re.compile(r'^\s*#\s*(if|ifdef|ifndef)\b')
END = re.compile(r'^\s*#\s*endif\b')


class IncludeGraph:
    """What each file of the tree includes, read from its text: the tree's
    headers (and whether outside any #if) and the other headers it names
    outside any #if."""

    def __init__(self, root):
        self.root = root
        self.scanned = {}

    def scan(self, path):
        found = self.scanned.get(path)
        if found is None:
            tree, library = [], set()
            depth = 0
            try:
                with open(path, errors="replace") as file:
                    lines = file.read().splitlines()
            except OSError:
                lines = []
            for line in lines:
                if CONDITION.match(line):
                    depth += 1
                    continue
                if END.match(line):
                    depth = max(0, depth - 1)
                    continue
                match = INCLUDE.match(line)
                if not match:
                    continue
                quote, name = match.groups()
                places = [os.path.join(self.root, name)]
                if quote == '"':
                    places.insert(0, os.path.join(os.path.dirname(path), name))
                header = next((os.path.normpath(p) for p in places if os.path.isfile(p)), None)
                if header:
                    tree.append((header, depth == 0))
                elif depth == 0:
                    library.add(name)
            found = self.scanned[path] = (tree, library)
        return found

    def includes(self, path):
        """The tree's headers the file includes directly."""
        return [header for header, _ in self.scan(path)[0]]

    def surely_included(self, path):
        """The names of what the file includes for certain: the tree's headers
        (relative to the root) and the other headers, through any chain of the
        tree's headers, none of it under an #if."""
        seen = {path}
        stack = [path]
        names = set()
        while stack:
            tree, library = self.scan(stack.pop())
            names |= library
            for header, always in tree:
                if always and header not in seen:
                    seen.add(header)
                    names.add(os.path.relpath(header, self.root))
                    stack.append(header)
        return names


class Cache:
    """Remembers the files that compiled, with the headers they read."""

    def __init__(self, directory, root):
        self.directory = directory
        self.root = root.rstrip("/") + "/"
        self.digests = {}
        self.lock = threading.Lock()
        os.makedirs(directory, exist_ok=True)

    def relative(self, path):
        return path[len(self.root):] if path.startswith(self.root) else path

    def relative_word(self, word):
        """A command word with the tree's path in it (-I<dir>, a prefix map) named relative to the tree."""
        return word.replace(self.root, "./").replace(self.root.rstrip("/"), ".")

    def digest(self, path):
        with self.lock:
            found = self.digests.get(path)
        if found is None:
            try:
                with open(path, "rb") as file:
                    found = hashlib.sha256(file.read()).hexdigest()
            except OSError:
                found = "missing"
            with self.lock:
                self.digests[path] = found
        return found

    def key(self, compiler, command, source):
        text = compiler + "\n" + " ".join(self.relative_word(word) for word in command) + "\n" + self.relative(source)
        return hashlib.sha256((text + "\n" + self.digest(source)).encode()).hexdigest()

    def manifest(self, key):
        return os.path.join(self.directory, key[:2], key)

    def hit(self, key):
        try:
            with open(self.manifest(key)) as file:
                for line in file:
                    digest, _, name = line.rstrip("\n").partition(" ")
                    path = name if name.startswith("/") else self.root + name
                    if self.digest(path) != digest:
                        return False
            return True
        except OSError:
            return False

    def store(self, key, headers):
        path = self.manifest(key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lines = "".join(f"{self.digest(header)} {self.relative(header)}\n" for header in sorted(headers))
        with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), delete=False) as file:
            file.write(lines)
        os.replace(file.name, path)


def command_words(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def syntax_command(entry, source):
    """The entry's compile command without its output, parsing only, split
    into the compiler and its options (the source left out)."""
    words = command_words(entry)
    own = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-c", "-MD", "-MMD", "-fsyntax-only") or word.endswith("ccache"):
            continue
        if os.path.normpath(os.path.join(entry["directory"], word)) in (own, source):
            continue
        out.append(word)
    return out[0], out[1:]


def read_depfile(path):
    try:
        with open(path) as file:
            text = file.read().replace("\\\n", " ")
    except OSError:
        return []
    _, _, names = text.partition(":")
    return [os.path.abspath(name) for name in names.split()]


def compiler_identity(compiler, directory):
    """The compiler's real path and what it says of its version."""
    path = shutil.which(compiler, path=os.environ.get("PATH")) or os.path.join(directory, compiler)
    try:
        version = subprocess.run([compiler, "--version"], cwd=directory, capture_output=True).stdout.decode(
            errors="replace")
    except OSError:
        version = "unknown"
    return os.path.realpath(path) + "\n" + version.strip()


class Item:
    """One file to compile on its own: a source with its entry's command, or
    a header with the command of a source that includes it."""

    def __init__(self, path, entry, header):
        self.path = path
        self.entry = entry
        self.header = header
        self.compiler, self.options = syntax_command(entry, path)
        self.language = "c" if entry["file"].endswith(".c") else "c++"
        self.pch = None  # the key of its precompiled header

    def command(self, pch_file=None):
        words = [self.compiler] + self.options + ["-fsyntax-only"]
        if pch_file:
            words += ["-include-pch", pch_file]
        if self.header:
            words += ["-x", f"{self.language}-header"]
        return words + [self.path]

    def logical(self):
        """What the cache key names: the command without a precompiled header."""
        return self.command()


def header_entries(headers, sources, graph, root):
    """For each header, the entry of a source to compile it with: a C++ source
    that includes it (one of its own folder first), else one of its folder or
    the nearest folder above."""
    included_by = collections.defaultdict(list)
    for source in sources:
        for header in graph.includes(source):
            included_by[header].append(source)
    # Headers that include a header stand for it too, with their own sources.
    for header in headers:
        for inner in graph.includes(header):
            included_by[inner].append(header)
    by_folder = collections.defaultdict(list)
    for source in sorted(sources):
        by_folder[os.path.dirname(source)].append(source)

    def cpp_first(paths):
        return sorted(paths, key=lambda p: (sources[p]["file"].endswith(".c"), p))

    chosen = {}

    def pick(header, seen):
        if header in chosen:
            return chosen[header]
        seen.add(header)
        users = included_by.get(header, [])
        own = os.path.dirname(header)
        direct = [p for p in users if p in sources]
        if direct:
            near = [p for p in direct if os.path.dirname(p) == own]
            found = sources[cpp_first(near or direct)[0]]
        else:
            found = None
            for user in sorted(users):
                if user not in seen:
                    found = pick(user, seen)
                    if found:
                        break
            folder = own
            while not found and folder.startswith(root):
                if by_folder.get(folder):
                    found = sources[cpp_first(by_folder[folder])[0]]
                folder = os.path.dirname(folder)
        chosen[header] = found
        return found

    for header in headers:
        pick(header, set())
    return chosen


def first_include(path, root):
    """The tree's header the file's first line includes (comments and blank lines before it aside), or None."""
    try:
        with open(path, errors="replace") as file:
            text = file.read()
    except OSError:
        return None
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped or stripped.startswith("//"):
            continue
        match = INCLUDE.match(line)
        if not match or match.group(1) != '"':
            return None
        name = match.group(2)
        for place in (os.path.join(os.path.dirname(path), name), os.path.join(root, name)):
            if os.path.isfile(place):
                return os.path.normpath(place)
        return None
    return None


def pch_roots(key):
    """The headers a precompiled header of that key holds, as files name them."""
    _, level, libraries = key
    return list(STD_LEVELS[level - 1] if level else ()) + list(libraries)


def pch_options(compiler, options, roots, build):
    """The options to build a precompiled header of those roots with: the
    file's, without the macros no header in it reads (only a library's own
    configuration macros are kept, with the library) and without the build's
    include folders (of generated headers). A file whose command defines more
    macros may take it; one that defines fewer may not, as the header would
    hold their definitions."""
    prefixes = tuple(prefix for root in roots for prefix in LIBRARY_MACROS.get(root, ()))
    kept = []
    for word in options:
        if word.startswith("-D") and not word[2:].startswith(prefixes):
            continue
        if word.startswith("-I") and os.path.abspath(word[2:]).startswith(build + "/"):
            continue
        kept.append(word)
    return (compiler,) + tuple(kept)


def plan_pchs(items, graph, build):
    """Gives each item the key of the precompiled header it can take (the
    options to build it with, the standard level and the libraries), shared
    by at least PCH_MIN_FILES items; returns the keys with their header texts."""
    wants = {}
    for item in items:
        if item.language != "c++" or "clang" not in os.path.basename(item.compiler):
            continue
        names = graph.surely_included(item.path)
        libraries = tuple(name for name in LIBRARIES if name in names)
        level = 0
        for index, headers in enumerate(STD_LEVELS, 1):
            if all(name in names for name in headers):
                level = index
        # Choices from the most it can take down to nothing.
        choices = [(level_, libraries) for level_ in range(level, -1, -1)]
        choices += [(level, ()) for level in range(level, 0, -1)]
        wants[item] = [(pch_options(item.compiler, item.options, pch_roots((None, lvl, libs)), build), lvl, libs)
                       for lvl, libs in choices if lvl or libs]
    # Each item takes its first choice that enough items take; an item whose
    # choice is too lonely moves on, and so may others after it.
    taken = {item: 0 for item in wants}
    for _ in range(10):
        counts = collections.Counter(choices[taken[item]] for item, choices in wants.items()
                                     if taken[item] < len(choices))
        moved = False
        for item, choices in wants.items():
            while taken[item] < len(choices) and counts[choices[taken[item]]] < PCH_MIN_FILES:
                taken[item] += 1
                moved = True
        if not moved:
            break
    texts = {}
    for item, choices in wants.items():
        if taken[item] < len(choices):
            key = choices[taken[item]]
            if key not in texts:
                texts[key] = "".join(f'#include "{name}"\n' if name.startswith("engine/") else f"#include <{name}>\n"
                                     for name in pch_roots(key))
            item.pch = key
    return texts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep-going", action="store_true")
    parser.add_argument("--no-pch", action="store_true", help="compile every file without a precompiled header")
    parser.add_argument("--times", help="write the CPU seconds of each compile to this file")
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "sportscast-source-check"))
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    with open(os.path.join(build, "compile_commands.json")) as file:
        entries = json.load(file)
    # This file is scripts/lib/check_sources.py of the tree.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sources = {}
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        # The sources of the tree; whatever the build makes is checked by the
        # build.
        if source.startswith(root + "/") and not source.startswith(build + "/"):
            sources.setdefault(source, entry)
    graph = IncludeGraph(root)
    headers = [h for h in tree_headers(root, build) if not h.startswith(build + "/")]
    header_entry = header_entries(headers, sources, graph, root)
    items = [Item(path, entry, False) for path, entry in sources.items()]
    items += [Item(path, header_entry[path], True) for path in headers if header_entry.get(path)]
    unplaced = [path for path in headers if not header_entry.get(path)]
    pch_texts = {} if args.no_pch else plan_pchs(items, graph, build)
    # A source whose first line includes a header, with a precompiled header
    # that holds only what the header itself includes, compiles the header
    # alone as its first step: the header's own check is left to it.
    covered = {}
    headers_by_path = {item.path: item for item in items if item.header}
    for item in items:
        header = None if item.header else first_include(item.path, root)
        if header in headers_by_path and header not in covered and item.language == "c++":
            names = graph.surely_included(header)
            if item.pch is None or all(name in names for name in pch_roots(item.pch)):
                covered[header] = item
    items = [item for item in items if item.path not in covered]
    by_path = {item.path: item for item in items}
    cache = Cache(args.cache, root)
    started = time.monotonic()

    identities = {}
    for item in items:
        if item.compiler not in identities:
            identities[item.compiler] = compiler_identity(item.compiler, item.entry["directory"])

    work = []
    cached = 0
    for path in changed_order(root, list(by_path)):
        item = by_path[path]
        key = cache.key(identities[item.compiler], item.logical(), item.path)
        if cache.hit(key):
            cached += 1
        else:
            work.append((item, key))
    # A precompiled header is worth its build only for a few files.
    users = collections.Counter(item.pch for item, _ in work)
    for item, _ in work:
        if item.pch is not None and users[item.pch] < PCH_MIN_FILES:
            item.pch = None
    compiler = os.path.basename(items[0].compiler) if items else "the compiler"
    shared = sum(1 for item, _ in work if item.pch is not None)
    say(f"all {len(items) + len(covered)} files ({len(sources)} sources, {len(headers_by_path)} headers, "
        f"{len(covered)} of them compiled as the first line of a source), each compiled on its own ({compiler} "
        f"-fsyntax-only): {len(work)} to compile ({shared} with one of "
        f"{len(set(item.pch for item, _ in work if item.pch is not None))} precompiled headers of the library "
        f"headers they include), {cached} unchanged since they last passed")
    for path in unplaced:
        say(f"{os.path.relpath(path, root)}: no source of the build to take a command from; not checked")
    scratch = tempfile.mkdtemp(prefix="check-sources-", dir=build)
    running = set()
    lock = threading.Lock()
    stopping = threading.Event()

    def stop(signum, _frame):
        # Stopped from outside (the build failed, Ctrl-C): the compiles end too.
        stopping.set()
        for process in list(running):
            process.kill()
        shutil.rmtree(scratch, ignore_errors=True)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    cpu = collections.Counter()
    # The compiler's heap in transparent huge pages where the system gives
    # them on request: a fifth less CPU time, a third less in the kernel.
    compile_environment = dict(os.environ)
    tunables = compile_environment.get("GLIBC_TUNABLES", "")
    if "glibc.malloc.hugetlb" not in tunables:
        compile_environment["GLIBC_TUNABLES"] = ":".join(filter(None, [tunables, "glibc.malloc.hugetlb=1"]))

    def run(command, directory, label):
        """Runs a compile; one killed by a signal (the out-of-memory killer's)
        is run once more. A stop from outside (SIGTERM, SIGINT, SIGHUP, to the
        whole process group) is no reason to."""
        for attempt in (1, 2):
            with lock:
                if stopping.is_set():
                    return -signal.SIGKILL, ""
                process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                           env=compile_environment)
                running.add(process)
            output = process.stdout.read()
            process.stdout.close()
            # Waited for without reaping it, so that a stop never signals a
            # process id taken again; then reaped with what it used.
            os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
            with lock:
                running.discard(process)
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)
                cpu[label] += usage.ru_utime + usage.ru_stime
            if process.returncode >= 0 or stopping.is_set() or -process.returncode in OUTSIDE_STOPS:
                break
            if attempt == 1:
                say(f"a compile was killed by signal {-process.returncode}; trying it once more")
        return process.returncode, output.decode(errors="replace")

    # The precompiled headers, each built once when the first file that
    # takes it comes; their users wait for it.
    pch_files = {}
    pch_events = {}
    pch_names = {key: f"pch{index}" for index, key in enumerate(pch_texts)}
    for key in pch_texts:
        pch_events[key] = threading.Event()

    def pch_for(item):
        key = item.pch
        if key is None:
            return None, []
        with lock:
            first = key not in pch_files
            if first:
                pch_files[key] = None
        event = pch_events[key]
        if first:
            name = os.path.join(scratch, pch_names[key])
            with open(name + ".h", "w") as file:
                file.write(pch_texts[key])
            command = list(key[0]) + ["-x", "c++-header", name + ".h", "-o", name + ".pch", "-MD", "-MF", name + ".d"]
            status, output = run(command, item.entry["directory"], pch_texts[key].replace("\n", " ").strip())
            if status == 0:
                pch_files[key] = (name + ".pch", [p for p in read_depfile(name + ".d") if p != name + ".h"])
            elif not stopping.is_set():
                say(f"a precompiled header of {pch_texts[key].strip()!r} did not build; its files are compiled "
                    f"without it:\n{output}")
            event.set()
        else:
            event.wait()
        found = pch_files.get(key)
        return (found[0], found[1]) if found else (None, [])

    def check(index, item, key):
        pch_file, pch_headers = pch_for(item)
        depfile = os.path.join(scratch, f"{index}.d")
        label = os.path.relpath(item.path, root)
        status, output = run(item.command(pch_file) + ["-MD", "-MF", depfile], item.entry["directory"], label)
        if status != 0 and pch_file:
            # The compiler's words without the precompiled header, which is
            # the check itself.
            status, output = run(item.command() + ["-MD", "-MF", depfile], item.entry["directory"], label)
        if status == 0:
            read = set(read_depfile(depfile)) | set(pch_headers)
            cache.store(key, [path for path in read if path != item.path and not path.startswith(scratch)])
        try:
            os.unlink(depfile)
        except OSError:
            pass
        return item, status, output

    failures = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            pending = [pool.submit(check, i, item, key) for i, (item, key) in enumerate(work)]
            for future in concurrent.futures.as_completed(pending):
                if future.cancelled():
                    continue
                item, status, output = future.result()
                if status == 0 or stopping.is_set():
                    continue
                failures.append(item.path)
                lines = output.splitlines()
                sys.stderr.write("\n".join(lines[:60]) + ("\n..." if len(lines) > 60 else "") + "\n")
                if status < 0:
                    say(f"{os.path.relpath(item.path, root)}: its compile was killed by signal {-status}, twice "
                        "(out of memory?)")
                else:
                    first = next((h for h, source in covered.items() if source is item), None)
                    stands = f" (its check stands for its first header's too, {os.path.relpath(first, root)})" if first else ""
                    kind = " (header)" if item.header else stands
                    say(f"{os.path.relpath(item.path, root)} does not compile on its own{kind}")
                if not args.keep_going:
                    with lock:
                        stopping.set()
                        for process in running:
                            process.kill()
                    for other in pending:
                        other.cancel()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if args.times:
            with open(args.times, "w") as file:
                for label, seconds in cpu.most_common():
                    file.write(f"{seconds:8.2f} {label}\n")

    if failures:
        say(f"{len(failures)} file(s) do not compile on their own: each file includes what it uses (the build's "
            "batches hide a missing include) and is code clang 14 takes as well as g++")
        return 1
    say(f"each of the {len(items) + len(covered)} files compiles on its own ({len(work)} compiled in "
        f"{time.monotonic() - started:.0f} s, {sum(cpu.values()):.0f} s of CPU)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
