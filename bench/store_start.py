#!/usr/bin/env python3
"""The application's start on a given store, timed from outside.

Each run copies the store into a fresh home (<home>/Documents/database.sqlite,
where the application keeps it) and starts the program there with
`--walk <dwell>` in the network namespace --netns names, with the bundle
settings --info names (the test support's sample_services program, run in
that namespace, writes them and answers as the sports service: the same
service for every build; the namespace needs an interface besides
loopback up, a veth pair, as the application takes loopback alone for no
network), with bench/slow_store_reads.c preloaded when --slow-reads is given. It prints, in
seconds from the spawn:
  turn    the main loop's first turn (a program built with
          bench/first_turn_hook.cpp says it on standard error; "-" otherwise)
  screen  the first screen the walk printed (the first tab, on standard output)
and ends the program with SIGTERM once that screen is out (or at --timeout).
With --builds A B ... the runs alternate between the programs, run by run.
With --kept each timed start is the second on its home: the same build
starts there first, until --kept-for seconds (10) after its first screen,
and is ended with SIGTERM (a store kept from an earlier day, its main loop
idle by then; the timed start is the next).
The log of each run is kept beside the home as run-<n>.log, each line with
its time from the spawn.

  store_start.py --store S --info INFO --netns NS --builds P1 P2 [--runs 3]
                 [--walk 0] [--slow-reads lib.so] [--timeout 120] [--work DIR] [--kept [--kept-for 10]]
"""
import argparse
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def run_once(program, store, work, n, args):
    home = os.path.join(work, f"home-{n}")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, "Documents"))
    shutil.copyfile(store, os.path.join(home, "Documents", "database.sqlite"))
    if args.kept:
        # The user's store from an earlier day: a start of the same build
        # until its first screen, ended as the system ends it.
        timed(program, home, work, f"{n}-kept", args, args.kept_for)
    found = timed(program, home, work, n, args)
    shutil.rmtree(home, ignore_errors=True)
    return found


def timed(program, home, work, n, args, dwell=0.2):
    env = dict(os.environ, PLATFORM_HOME=home, PLATFORM_BUNDLE_INFO=args.info)
    if args.slow_reads:
        env["LD_PRELOAD"] = args.slow_reads
    spawned = time.monotonic()
    child = subprocess.Popen(["ip", "netns", "exec", args.netns, program, "--walk", args.walk], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    found = {"turn": None, "screen": None}
    screen_out = threading.Event()
    log = []

    def errors():
        for raw in child.stderr:
            at = time.monotonic() - spawned
            line = raw.decode(errors="replace").rstrip("\n")
            log.append(f"{at:9.3f} {line}")
            if line.startswith("first turn ") and found["turn"] is None:
                found["turn"] = float(line.split()[2]) - spawned

    def screens():
        for raw in child.stdout:
            at = time.monotonic() - spawned
            log.append(f"{at:9.3f} [screen] {raw.decode(errors='replace').rstrip()}")
            if found["screen"] is None:
                found["screen"] = at
                screen_out.set()

    readers = [threading.Thread(target=errors), threading.Thread(target=screens)]
    for r in readers:
        r.start()
    screen_out.wait(args.timeout)
    time.sleep(dwell)  # the rest of the screen's lines, or the use of a day
    try:
        os.killpg(child.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        child.wait(60)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    for r in readers:
        r.join()
    with open(os.path.join(work, f"run-{n}.log"), "w") as f:
        f.write("\n".join(log) + "\n")
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True)
    p.add_argument("--info", required=True)
    p.add_argument("--netns", required=True)
    p.add_argument("--builds", nargs="+", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--walk", default="0")
    p.add_argument("--slow-reads")
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--work")
    p.add_argument("--kept", action="store_true")
    p.add_argument("--kept-for", type=float, default=10)
    args = p.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="store_start.")
    os.makedirs(work, exist_ok=True)
    n = 0
    for round_ in range(args.runs):
        for program in args.builds:
            n += 1
            found = run_once(program, args.store, work, n, args)
            load = open("/proc/loadavg").read().split()[:3]
            fmt = lambda v: "-" if v is None else f"{v:.3f}"
            print(f"run {n} {program}: turn {fmt(found['turn'])} screen {fmt(found['screen'])} "
                  f"load {' '.join(load)}", flush=True)


if __name__ == "__main__":
    main()
