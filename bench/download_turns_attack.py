#!/usr/bin/env python3
"""Downloads coming back from a failure beside ones not yet started, through engine_main, as a user's
neighbours meet them.

Each case runs one engine_main (a data directory of its own) against servers
of download_small_bench.py on loopback whose pace per file changes with time,
adds a healthy 1 MiB download from another server every --every s, and at the
end checks every file byte for byte against what its server served:

  recover   --count downloads of 4 MiB trickling at 300 B/s until --heal s,
            then at full speed; the user pauses t0 at 200 s and resumes it at
            230 s, prefers the last at 250 s and deletes t2 at 260 s.
  kill      the same shape, the engine killed (SIGKILL) at --kill s and
            started again on its data; the trickle heals at --heal s.
  many      --count downloads of 1 MiB from one host trickling at 300 B/s
            (never healing), the network changing every --change s.
  starve    --count downloads of 4 MiB whose first run trickles at 300 B/s
            (they fail at 120 s and come back), every later run at --pace
            B/s; healthy adds every --every s (3): does each finish?
  gaveway   3 downloads as recover (no healthy adds on a schedule): at 160 s
            a 4 MiB download at 40 KiB/s is added (one gives way); the user
            pauses the one that gave way at 170 s, resumes it at 180 s,
            deletes the next one that gives way at 190 s and prefers one
            coming back at 200 s.
  refused   --count downloads from a port where nothing listens (each
            connection refused at once), healthy adds every --every s.
  clock     as recover, the engine run with ENGINE_PRELOAD (as LD_PRELOAD) and CLOCK_SHIFT.

Reports: each healthy add's time from add to finish, each download's states
as they changed (started->pending while running is a turn given up), the
requests (GET) its server saw, and the byte check.

    bench/download_turns_attack.py --engine build/rel/engine/core/entrance/api/engine_main --case recover
"""
import argparse
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_putback_bench import Engine  # noqa: E402
from download_small_bench import cpu_seconds, serve  # noqa: E402

MIB = 1024 * 1024


def paced(rate_of):
    """send() writing each answer at rate_of(handler) bytes a second (0: at once), asked again every 0.1 s."""
    def send(handler, part):
        try:
            at = 0
            while at < len(part):
                rate = rate_of(handler)
                if rate <= 0:
                    handler.wfile.write(part[at:])
                    return
                step = max(1, rate // 10)
                handler.wfile.write(part[at:at + step])
                handler.wfile.flush()
                at += step
                time.sleep(0.1)
        except OSError:
            handler.close_connection = True
    return send


class Seen:
    def __init__(self):
        self.lock = threading.Lock()
        self.gets = {}
        self.first = {}

    def note(self, handler):
        if handler.command == "GET":
            key = urllib.parse.urlparse(handler.path).query
            with self.lock:
                self.gets[key] = self.gets.get(key, 0) + 1
                self.first.setdefault(key, time.time())
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--engine", required=True)
    p.add_argument("--case", required=True,
                   choices=("recover", "kill", "many", "starve", "clock", "gaveway", "refused"))
    p.add_argument("--count", type=int, default=4)
    p.add_argument("--every", type=float, default=10)
    p.add_argument("--seconds", type=float, default=720)
    p.add_argument("--heal", type=float, default=300)
    p.add_argument("--kill", type=float, default=200)
    p.add_argument("--change", type=float, default=0)
    p.add_argument("--pace", type=int, default=65536)
    p.add_argument("--size", type=int, default=4 * MIB)
    a = p.parse_args()
    began = time.time()
    body = os.urandom(a.size)
    seen = Seen()

    def rate_of(handler):
        t = time.time() - began
        if a.case in ("recover", "kill", "clock", "gaveway"):
            return 300 if t < a.heal else 0
        if a.case == "many":
            return 300
        key = urllib.parse.urlparse(handler.path).query
        return 300 if time.time() - seen.first.get(key, time.time()) < 125 else a.pace
    slow = serve(None, lambda: (body, '"slow"'), paced(rate_of), seen.note)
    healthy_body = os.urandom(MIB)
    healthy = serve(healthy_body)
    big_body = os.urandom(4 * MIB)
    big = serve(None, lambda: (big_body, '"big"'), paced(lambda handler: 40960))
    data = tempfile.mkdtemp(prefix="turns-attack-")
    # ENGINE_PRELOAD (libclock_shift.so with CLOCK_SHIFT) moves the engine's
    # wall clock only, not this script's.
    if os.environ.get("ENGINE_PRELOAD"):
        os.environ["LD_PRELOAD"] = os.environ["ENGINE_PRELOAD"]
    engine = Engine(a.engine, data)
    log = []

    def say(text):
        line = "%6.1f s: %s" % (time.time() - began, text)
        log.append(line)
        print(line, flush=True)

    def add(url, name):
        engine.get("/download/add?enc=plain&url=%s&filepath=%s" % (urllib.parse.quote(url, safe=""), name))
    port = slow.server_address[1]
    if a.case == "refused":
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
    for i in range(a.count):
        add("http://127.0.0.1:%d/t.bin?n=%d" % (port, i), "t%d.bin" % i)
    adds = []
    states = {}
    deleted = set()
    actions = []
    if a.case in ("recover", "clock"):
        actions = [(200, "pause", "t0.bin"), (230, "resume", "t0.bin"), (250, "prefer", "t%d.bin" % (a.count - 1)),
                   (260, "delete", "t2.bin")]
    if a.case == "gaveway":
        actions = [(160, "addbig", "b0.bin"), (170, "pause", "gave"), (180, "resume", "paused"),
                   (190, "delete", "gave"), (200, "prefer", "back")]
        a.every = 10 ** 6
    killed = False
    next_add = began + a.every
    next_change = began + a.change if a.change else None
    changes = 0
    cpu0 = cpu_seconds(engine.process.pid)
    cpu_before = 0.0
    while time.time() - began < a.seconds:
        now = time.time()
        t = now - began
        if a.case == "kill" and not killed and t >= a.kill:
            listed = engine.get("/state/downloads").get("state", {}).get("resources", [])
            say("before kill: " + "; ".join("%s %s %s B \"%s\"" % (os.path.basename(e["filepath"]), e["stateName"],
                                                                  e.get("finished_size"), e.get("errorDetails", ""))
                                           for e in listed))
            cpu_before = cpu_seconds(engine.process.pid) - cpu0
            engine.kill()
            killed = True
            engine = Engine(a.engine, data)
            cpu0 = cpu_seconds(engine.process.pid)
            listed = engine.get("/state/downloads").get("state", {}).get("resources", [])
            say("after restart: " + "; ".join("%s %s %s B \"%s\"" % (os.path.basename(e["filepath"]), e["stateName"],
                                                                    e.get("finished_size"), e.get("errorDetails", ""))
                                             for e in listed))
        if now >= next_add:
            name = "h%d.bin" % len(adds)
            adds.append([name, now, None])
            add("http://127.0.0.1:%d/h.bin?n=%d" % (healthy.server_address[1], len(adds)), name)
            next_add += a.every
        if next_change and now >= next_change:
            changes += 1
            engine.get("/control/params?enviroment.networkType=%d" % (1 if changes % 2 else 3))
            next_change += a.change
        listed = engine.get("/state/downloads").get("state", {}).get("resources", [])
        by_name = {os.path.basename(e.get("filepath", "")): e for e in listed}
        while actions and t >= actions[0][0]:
            _, action, name = actions.pop(0)
            if action == "addbig":
                add("http://127.0.0.1:%d/b.bin" % big.server_address[1], name)
                continue
            if name in ("gave", "paused", "back"):
                # One that gave its place up: pending after started; paused;
                # or one waiting for a place after its failure.
                want = {"gave": ("pending", "started"), "paused": ("paused", None),
                        "back": ("pending", "failed(")}[name]
                name = next((n for n, st in sorted(states.items()) if by_name.get(n, {}).get("stateName") == want[0]
                             and (want[1] is None or (len(st) > 1 and st[-2][1].startswith(want[1])))), "none")
            e = by_name.get(name)
            if e:
                at = time.time()
                answer = engine.get("/download/%s?taskid=%s" % (action, e["taskid"]))
                say("%s %s (was %s \"%s\"): %.1f ms, %s" % (action, name, e["stateName"], e.get("errorDetails", ""),
                                                          1000 * (time.time() - at), answer))
                if action == "delete":
                    deleted.add(name)
        for name, e in by_name.items():
            if name.startswith("h"):
                for row in adds:
                    if row[0] == name and row[2] is None and e.get("stateName") == "finished":
                        row[2] = now
                continue
            s = states.setdefault(name, [])
            text = "%s(%s)" % (e.get("stateName"), (e.get("errorDetails") or "")[:40])
            if not s or s[-1][1] != text:
                s.append((t, text, e.get("finished_size")))
        if adds and all(r[2] for r in adds) and all(
                by_name.get("t%d.bin" % i, {}).get("stateName") == "finished" for i in range(a.count)
                if "t%d.bin" % i not in deleted) and t > a.heal:
            break
        time.sleep(0.1)
    cpu = cpu_seconds(engine.process.pid) - cpu0 + cpu_before
    waits = [r[2] - r[1] for r in adds if r[2]]
    print("healthy adds: %d, finished %d, within 5 s %d; times: %s" % (
        len(adds), len(waits), sum(1 for w in waits if w <= 5),
        ", ".join("%.1f" % (r[2] - r[1]) if r[2] else "never" for r in adds)))
    for name in sorted(states):
        s = states[name]
        gave = sum(1 for i in range(1, len(s)) if s[i - 1][1].startswith("started") and s[i][1].startswith("pending"))
        print("%s: GETs %d, started->pending %d, states: %s" % (
            name, seen.gets.get("n=%s" % name[1:-4], 0), gave,
            " | ".join("%.0f %s %s" % x for x in s)))
    exact = 0
    wrong = []
    for i in range(a.count):
        name = "t%d.bin" % i
        if name in deleted:
            continue
        path = os.path.join(data, "downloads", name)
        ok = os.path.exists(path) and open(path, "rb").read() == body
        exact += ok
        if not ok:
            wrong.append(name)
    hx = sum(1 for r in adds if os.path.exists(os.path.join(data, "downloads", r[0])) and
             open(os.path.join(data, "downloads", r[0]), "rb").read() == healthy_body)
    print("byte-exact: trickled %d of %d (not: %s), healthy %d of %d; changes %d; engine CPU %.2f s; %.0f s" % (
        exact, a.count - len(deleted), wrong, hx, len(adds), changes, cpu, time.time() - began))
    engine.stop()
    slow.shutdown()
    healthy.shutdown()
    shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
