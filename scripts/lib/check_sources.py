#!/usr/bin/env python3
"""Checks that the source files a change touches compile on their own.

The build compiles each target's sources in batches, where a file sees what
the files before it in its batch included: a file that lacks an include of
its own still builds there, and breaks a build without batches (the default
CMake build, the fuzzers). This compiles files of a build directory
configured without batches (its compile_commands.json) each alone, with
-fsyntax-only: no object code, only the parse and the checks of the
compiler named in that directory.

Which files: those the change touches and those that include (through any
chain of the tree's headers) a header it touches, the change being the
difference between the working tree and its merge base with the base branch
(--base, default origin/main, else main; on the base branch itself, what
landed on it in the six hours before its last commit: the change since
the first-parent commit before the oldest of those hours). Without a base, and
with --all, every file. A file outside the
change compiled on its own when it last changed, since the change that
touched it was checked.

Files most recently changed come first (uncommitted ones, then by their last
commit), so a new fault shows within seconds. The first file that does not
compile stops the check with the compiler's words and exit status 1
(--keep-going checks them all and names every one that failed).

A file that compiled is remembered in a cache shared by every clone of the
machine (paths under the source tree are hashed relative to it): it is
checked again only when its command, its text or one of the headers it read
changed.

    check_sources.py <build dir> [--base REF | --all] [--jobs N] [--cache DIR] [--keep-going]
"""

import argparse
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
import time

me = os.environ.get("CHECK_NAME", "check-sources")

# How far back a fresh clone of the base branch looks for its landing.
LANDING_WINDOW_SECONDS = 6 * 3600


def say(text):
    print(f"{me}: {text}", file=sys.stderr, flush=True)


def changed_order(root, files):
    """The files, uncommitted changes first, then by their last commit."""
    rank = {}
    try:
        status = subprocess.run(["git", "-C", root, "status", "--porcelain", "-z"], capture_output=True, check=True)
        for entry in status.stdout.decode(errors="replace").split("\0"):
            if len(entry) > 3:
                rank.setdefault(os.path.join(root, entry[3:]), len(rank))
        log = subprocess.run(["git", "-C", root, "log", "--format=", "--name-only", "-n", "400"],
                             capture_output=True, check=True)
        for name in log.stdout.decode(errors="replace").splitlines():
            if name:
                rank.setdefault(os.path.join(root, name), len(rank))
    except (OSError, subprocess.CalledProcessError):
        pass
    return sorted(files, key=lambda path: (rank.get(path, len(rank)), path))


def git(root, *args):
    result = subprocess.run(["git", "-C", root, *args], capture_output=True)
    return result.stdout.decode(errors="replace").strip() if result.returncode == 0 else None


def change_base(root, ref):
    """The commit the change is measured from, and how it was found; None: no base."""
    refs = [ref] if ref else ["origin/main", "main"]
    for name in refs:
        base = git(root, "merge-base", "HEAD", name)
        if not base:
            continue
        if base == git(root, "rev-parse", "HEAD"):
            # The base branch itself (or behind it), as in CI on a fresh clone
            # of what was pushed: what landed on it in the six hours before
            # its last commit, measured from the first-parent commit before
            # the oldest one of those hours, so that whatever a merge brought
            # in counts, however old its own commits. A landing is a
            # session's work of at most three hours, so the window holds the
            # whole landing with room to spare (and a checked landing before
            # it may be checked again). A history that does not reach back
            # so far (a shallow clone) has no base and every file is checked.
            day = git(root, "log", "-1", "--format=%ct", "HEAD")
            landed = (git(root, "rev-list", "--first-parent", f"--since={int(day) - LANDING_WINDOW_SECONDS}", "HEAD")
                      or "").split() if day else []
            start = git(root, "rev-parse", "--verify", "-q", f"{landed[-1]}^") if landed else None
            return (start, "what landed in the six hours before its last commit") if start else (None, None)
        return base, f"its merge base with {name}"
    return None, None


def changed_files(root, base):
    names = (git(root, "diff", "--name-only", base) or "").splitlines()
    names += (git(root, "ls-files", "--others", "--exclude-standard") or "").splitlines()
    return {os.path.join(root, name) for name in names if name}


INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)


class IncludeGraph:
    """The tree's own headers each file includes, read from its text."""

    def __init__(self, root):
        self.root = root
        self.direct = {}

    def includes(self, path):
        found = self.direct.get(path)
        if found is None:
            found = []
            try:
                with open(path, errors="replace") as file:
                    text = file.read()
            except OSError:
                text = ""
            for name in INCLUDE.findall(text):
                for candidate in (os.path.join(os.path.dirname(path), name), os.path.join(self.root, name)):
                    if os.path.isfile(candidate):
                        found.append(os.path.normpath(candidate))
                        break
            self.direct[path] = found
        return found

    def reaches(self, source, targets):
        seen = {source}
        stack = [source]
        while stack:
            path = stack.pop()
            if path in targets:
                return True
            for header in self.includes(path):
                if header not in seen:
                    seen.add(header)
                    stack.append(header)
        return False


class Cache:
    """Remembers the files that compiled, with the headers they read."""

    def __init__(self, directory, root):
        self.directory = directory
        self.root = root.rstrip("/") + "/"
        self.digests = {}
        os.makedirs(directory, exist_ok=True)

    def relative(self, path):
        return path[len(self.root):] if path.startswith(self.root) else path

    def relative_word(self, word):
        """A command word with the tree's path in it (-I<dir>, a prefix map) named relative to the tree."""
        return word.replace(self.root, "./").replace(self.root.rstrip("/"), ".")

    def digest(self, path):
        found = self.digests.get(path)
        if found is None:
            try:
                with open(path, "rb") as file:
                    found = hashlib.sha256(file.read()).hexdigest()
            except OSError:
                found = "missing"
            self.digests[path] = found
        return found

    def key(self, command, source):
        text = " ".join(self.relative_word(word) for word in command) + "\n" + self.relative(source)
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


def syntax_command(entry):
    """The entry's compile command without its output, parsing only."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-c", "-MD", "-MMD") or word.endswith("ccache"):
            continue
        out.append(word)
    return out + ["-fsyntax-only"]


def read_depfile(path):
    try:
        with open(path) as file:
            text = file.read().replace("\\\n", " ")
    except OSError:
        return []
    _, _, names = text.partition(":")
    return [os.path.abspath(name) for name in names.split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep-going", action="store_true")
    parser.add_argument("--base")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "sportscast-source-check"))
    args = parser.parse_args()

    with open(os.path.join(args.build, "compile_commands.json")) as file:
        entries = json.load(file)
    # This file is scripts/lib/check_sources.py of the tree.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    by_file = {}
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        # The sources of the tree; whatever the build makes is checked by the
        # build.
        if source.startswith(root + "/") and not source.startswith(os.path.abspath(args.build) + "/"):
            by_file.setdefault(source, entry)
    cache = Cache(args.cache, root)
    started = time.monotonic()

    sources = list(by_file)
    scope = f"all {len(sources)} source files"
    base, found = (None, None) if args.all else change_base(root, args.base)
    if base:
        changed = changed_files(root, base)
        graph = IncludeGraph(root)
        sources = [source for source in sources if graph.reaches(source, changed)]
        scope = (f"{len(sources)} of {len(by_file)} source files, those the change since {base[:10]} ({found}) "
                 "touches or that include a header it touches")
    elif not args.all:
        scope += " (no base branch to measure the change from)"

    work = []
    cached = 0
    for source in changed_order(root, sources):
        entry = by_file[source]
        command = syntax_command(entry)
        key = cache.key(command, source)
        if cache.hit(key):
            cached += 1
        else:
            work.append((source, entry["directory"], command, key))
    compiler = os.path.basename(syntax_command(next(iter(by_file.values())))[0]) if by_file else "the compiler"
    say(f"{scope}, each compiled on its own ({compiler} -fsyntax-only): {len(work)} to check, {cached} "
        "unchanged since they last passed")

    depdir = tempfile.mkdtemp(prefix="check-sources-")
    running = set()

    def stop(signum, _frame):
        # Stopped from outside (the build failed, Ctrl-C): the compiles end too.
        for process in list(running):
            process.kill()
        shutil.rmtree(depdir, ignore_errors=True)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def check(index, source, directory, command, key):
        depfile = os.path.join(depdir, f"{index}.d")
        process = subprocess.Popen(command + ["-MD", "-MF", depfile], cwd=directory, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        running.add(process)
        output, _ = process.communicate()
        running.discard(process)
        if process.returncode == 0:
            cache.store(key, [path for path in read_depfile(depfile) if path != source])
        try:
            os.unlink(depfile)
        except OSError:
            pass
        return source, process.returncode, output.decode(errors="replace")

    failures = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            pending = [pool.submit(check, i, *item) for i, item in enumerate(work)]
            for future in concurrent.futures.as_completed(pending):
                if future.cancelled():
                    continue
                source, status, output = future.result()
                if status <= 0:
                    continue
                failures.append(source)
                lines = output.splitlines()
                sys.stderr.write("\n".join(lines[:60]) + ("\n..." if len(lines) > 60 else "") + "\n")
                say(f"{os.path.relpath(source, root)} does not compile on its own")
                if not args.keep_going:
                    for other in pending:
                        other.cancel()
                    for process in list(running):
                        process.kill()
    finally:
        shutil.rmtree(depdir, ignore_errors=True)

    if failures:
        say(f"{len(failures)} file(s) do not compile on their own: each file includes what it uses (the build's "
            "batches hide a missing include) and is code clang 14 takes as well as g++")
        return 1
    say(f"each of the {len(sources)} files compiles on its own ({len(work)} checked in "
        f"{time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
