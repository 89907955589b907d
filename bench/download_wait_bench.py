#!/usr/bin/env python3
"""Downloads whose server makes them wait, or answers next to nothing, through engine_main.

Runs an engine_main build (a data directory of its own per run) against the
small HTTP server of download_small_bench.py on loopback, shaped per case as a
user meets such servers, and changes the device's network through the local
server's own hook ("/control/params?enviroment.networkType=", between 1 and 3)
where a case says so:

  behind      --waiting downloads from a server answering every GET "503,
              Retry-After: 3600" (a HEAD with the file's length), and a healthy
              download of 1 MiB from another server added after the first
              --after of them (after all of them by default), --settle s after
              them: the time from its add to its finish, and what the list
              says of the waiting ones.
  waiting     --waiting such downloads alone for --seconds (the network
              changing every --every s where given, the server answering
              again after --heal s where given): what the list says every
              10 s, and the requests the server saw each minute.
  middlebox   1 MiB with one ETag, every answer reset (RST) after one byte of
              its body, the network changing every --every s (3) for --seconds:
              the requests a second before and after the first failure, the
              engine's CPU after it, and how the download is listed.
  slowfirst   1 MiB with one ETag, every answer begun --delay s (4) after its
              request, the network changing every --every s (2): the time to
              the finish and the requests made (bounded by --seconds).
  gone        --waiting downloads of 1 MiB from a host whose port refuses every
              connection until --heal s (120), then serves them: when each
              finished, and the connections a minute it was asked for (the
              refused ones counted by a listener of our own on the port).
  controls    --waiting downloads from a server answering every GET "503,
              Retry-After: 3600", and once all wait, a pause, a resume and a
              delete of each in turn: how long each answer took and how the
              list reads after each pause.
  trickle     --waiting downloads of 4 MiB (one ETag) from a server that sends
              every answer at --pace bytes a second (300), and a healthy
              download of 1 MiB from another server added every --every s
              (30) for --seconds: each healthy add's time from its add to its
              finish, each trickling download's failures and how long each
              waited before it was started again, and the requests the
              trickling server saw each minute.

Each run prints the machine's load average (uptime) beside its figures.

Run by hand (not in CI), with Release builds:
    bench/download_wait_bench.py --engine build/rel/engine/core/entrance/api/engine_main \\
        --case behind --waiting 9 --after 3 --runs 2
"""
import argparse
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_putback_bench import Engine  # noqa: E402
from download_small_bench import cpu_seconds, serve  # noqa: E402

MIB = 1024 * 1024


SERVERS = []


def started(server):
    SERVERS.append(server)
    return server


def load():
    with open("/proc/loadavg") as f:
        return "load %s" % " ".join(f.read().split()[:3])


class Requests:
    """What a server was asked, with the time of each request."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def note(self, handler):
        with self.lock:
            self.seen.append((time.time(), handler.command))
        return False

    def between(self, first, last, method=None):
        with self.lock:
            return sum(1 for at, m in self.seen if first <= at < last and (method is None or m == method))


def refusing(requests, heal=None):
    """early() of a server refusing every GET with an hour's wait (until the time heal, where given)."""
    def early(handler):
        requests.note(handler)
        if handler.command != "GET" or (heal and time.time() >= heal):
            return False
        handler.send_response(503)
        handler.send_header("Retry-After", "3600")
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return True
    return early


def reset_after_a_byte(handler, part):
    try:
        handler.wfile.write(part[:1])
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
    except OSError:
        pass
    handler.close_connection = True


class Changes:
    """The network changed every `every` s through the engine's hook, until stopped."""

    def __init__(self, engine, every):
        self.count = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(engine, every), daemon=True)
        self.thread.start()

    def run(self, engine, every):
        while not self.done.wait(every):
            self.count += 1
            try:
                engine.get("/control/params?enviroment.networkType=%d" % (1 if self.count % 2 else 3))
            except OSError:
                pass

    def stop(self):
        self.done.set()
        self.thread.join()


def listed(engine):
    return engine.get("/state/downloads").get("state", {}).get("resources", [])


def add(engine, url, name):
    engine.get("/download/add?enc=plain&url=%s&filepath=%s" % (urllib.parse.quote(url, safe=""), name))


def words(entries):
    """Each state and its words, with how many entries are listed so."""
    said = Counter("%s, %s B, error %s: \"%s\"" % (e.get("stateName"), e.get("finished_size"), e.get("error_code"),
                                                  e.get("errorDetails", "")) for e in entries)
    return "; ".join("%d x %s" % (n, text) for text, n in said.most_common())


def run_behind(engine, args, requests):
    refused = started(serve(os.urandom(MIB), early=refusing(requests)))
    healthy = started(serve(os.urandom(MIB)))
    after = args.waiting if args.after is None else args.after
    began = None
    for i in range(args.waiting + 1):
        if i == after:
            time.sleep(args.settle)
            began = time.time()
            add(engine, "http://127.0.0.1:%d/h.bin" % healthy.server_address[1], "healthy.bin")
        if i < args.waiting:
            add(engine, "http://127.0.0.1:%d/w.bin?n=%d" % (refused.server_address[1], i), "w%d.bin" % i)
    while time.time() - began < args.seconds:
        entries = listed(engine)
        mine = [e for e in entries if e.get("filepath", "").endswith("healthy.bin")]
        if mine and mine[0].get("stateName") == "finished":
            seconds = time.time() - began
            others = [e for e in entries if e is not mine[0]]
            return "healthy finished %.2f s after its add (behind %d waiting, added after %d); the waiting: %s" % (
                seconds, args.waiting, after, words(others))
        time.sleep(0.02)
    return "healthy not finished after %d s: %s" % (args.seconds, words(listed(engine)))


def run_waiting(engine, args, requests):
    began = time.time()
    refused = started(serve(os.urandom(MIB), early=refusing(requests, args.heal and began + args.heal)))
    for i in range(args.waiting):
        add(engine, "http://127.0.0.1:%d/w.bin?n=%d" % (refused.server_address[1], i), "w%d.bin" % i)
    cpu = cpu_seconds(engine.process.pid)
    changes = Changes(engine, args.every) if args.every else None
    lines = []
    ended = finished = None
    while time.time() - began < args.seconds:
        time.sleep(0.25)
        entries = listed(engine)
        if ended is None and all(e.get("stateName") == "failed" for e in entries):
            ended = time.time() - began
        if finished is None and all(e.get("stateName") == "finished" for e in entries):
            finished = time.time() - began
        if time.time() - began >= 10 * (len(lines) + 1):
            lines.append("  %4d s: %s" % (10 * (len(lines) + 1), words(entries)))
    if changes:
        changes.stop()
    minutes = ["%d GET + %d HEAD" % (requests.between(began + 60 * m, began + 60 * (m + 1), "GET"),
                                     requests.between(began + 60 * m, began + 60 * (m + 1), "HEAD"))
               for m in range(int(args.seconds / 60))]
    return "%d waiting for %d s, all failed %s, all finished %s; engine CPU %.2f s; requests a minute: %s\n%s" % (
        args.waiting, args.seconds, "after %.2f s" % ended if ended else "never",
        "after %.2f s" % finished if finished else "never", cpu_seconds(engine.process.pid) - cpu,
        ", ".join(minutes), "\n".join(lines))


def watch_changing(engine, args, began, finish_ends):
    """Polls the one download (five times a second where its finish ends the run) while the network changes; returns what was seen."""
    changes = Changes(engine, args.every)
    first_failure = cpu_at_failure = None
    states = []
    try:
        while time.time() - began < args.seconds:
            time.sleep(0.2 if finish_ends else 1)
            entry = listed(engine)[0]
            state = entry.get("stateName")
            if not states or states[-1][1] != state:
                states.append((time.time() - began, state, entry.get("finished_size"), entry.get("errorDetails", "")))
            if state == "failed" and first_failure is None:
                first_failure, cpu_at_failure = time.time(), cpu_seconds(engine.process.pid)
            if finish_ends and state == "finished":
                break
        ended = time.time()
    finally:
        changes.stop()
    return began, ended, first_failure, cpu_at_failure, states, changes.count


def run_middlebox(engine, args, requests):
    body = os.urandom(MIB)
    server = started(serve(None, lambda: (body, '"one"'), reset_after_a_byte, requests.note))
    began, cpu = time.time(), cpu_seconds(engine.process.pid)
    add(engine, "http://127.0.0.1:%d/m.bin" % server.server_address[1], "m.bin")
    began, ended, failed, cpu_failed, states, changes = watch_changing(engine, args, began, False)
    cpu = cpu_seconds(engine.process.pid) - cpu
    text = "%d requests in %.0f s (%d GET, %d HEAD), %d changes, engine CPU %.2f s (%.2f %% of a core)" % (
        requests.between(began, ended), ended - began, requests.between(began, ended, "GET"),
        requests.between(began, ended, "HEAD"), changes, cpu, 100 * cpu / (ended - began))
    if failed:
        after = requests.between(failed, ended)
        text += "; first failure at %.1f s; after it %d requests in %.0f s (%.2f a second), engine CPU %.2f s (%.2f %% " \
                "of a core)" % (failed - began, after, ended - failed, after / (ended - failed),
                                cpu_seconds(engine.process.pid) - cpu_failed,
                                100 * (cpu_seconds(engine.process.pid) - cpu_failed) / (ended - failed))
    per_minute = [requests.between(began + 60 * m, began + 60 * (m + 1)) for m in range(int((ended - began) / 60))]
    return text + "; requests a minute: %s\n%s" % (per_minute, "\n".join(
        "  %6.1f s: %s, %s B \"%s\"" % s for s in states))


def run_slowfirst(engine, args, requests):
    body = os.urandom(MIB)

    def late(handler):
        requests.note(handler)
        time.sleep(args.delay)
        return False
    server = started(serve(None, lambda: (body, '"one"'), early=late))
    began = time.time()
    add(engine, "http://127.0.0.1:%d/s.bin" % server.server_address[1], "s.bin")
    began, ended, _, _, states, changes = watch_changing(engine, args, began, True)
    return "%s after %.1f s, %d requests (%d GET, %d HEAD), %d changes\n%s" % (
        states[-1][1], ended - began, requests.between(began, ended), requests.between(began, ended, "GET"),
        requests.between(began, ended, "HEAD"), changes, "\n".join("  %6.1f s: %s, %s B \"%s\"" % s for s in states))


def run_gone(engine, args, requests):
    body = os.urandom(MIB)
    # The port, held by a listener that refuses each connection (counting it)
    # until the host is back.
    refuser = socket.socket()
    refuser.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    refuser.bind(("127.0.0.1", 0))
    port = refuser.getsockname()[1]
    refuser.listen(64)
    refused = []
    closing = threading.Event()

    def refuse():
        while not closing.is_set():
            try:
                connection, _ = refuser.accept()
            except OSError:
                return
            refused.append(time.time())
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
    thread = threading.Thread(target=refuse, daemon=True)
    thread.start()
    began = time.time()
    for i in range(args.waiting):
        add(engine, "http://127.0.0.1:%d/g.bin?n=%d" % (port, i), "g%d.bin" % i)
    cpu = cpu_seconds(engine.process.pid)
    heal = args.heal or 120
    while time.time() - began < heal:
        time.sleep(0.25)
    closing.set()
    refuser.close()
    thread.join()
    started(serve(body, early=requests.note, port=port))
    back = time.time()
    finished = {}
    while time.time() - began < args.seconds and len(finished) < args.waiting:
        for entry in listed(engine):
            if entry.get("stateName") == "finished":
                finished.setdefault(entry.get("filepath"), time.time() - back)
        time.sleep(0.1)
    times = sorted(finished.values())
    minutes = [sum(1 for at in refused if began + 60 * m <= at < began + 60 * (m + 1)) for m in range(int(heal / 60))]
    return "%d downloads, the host gone for %.0f s: %d finished, %s after its return; refused connections a minute " \
           "while gone: %s; %d requests after it; engine CPU %.2f s" % (
               args.waiting, heal, len(times),
               "%.1f to %.1f s" % (times[0], times[-1]) if times else "none", minutes,
               requests.between(back, time.time()), cpu_seconds(engine.process.pid) - cpu)


def run_controls(engine, args, requests):
    refused = started(serve(os.urandom(MIB), early=refusing(requests)))
    for i in range(args.waiting):
        add(engine, "http://127.0.0.1:%d/w.bin?n=%d" % (refused.server_address[1], i), "w%d.bin" % i)
    deadline = time.time() + 60
    while time.time() < deadline:
        entries = listed(engine)
        if len(entries) == args.waiting and all(e.get("stateName") == "pending" and
                                                e.get("errorDetails", "").startswith("waiting") for e in entries):
            break
        time.sleep(0.1)
    times = {"pause": [], "resume": [], "delete": []}
    paused = []
    for entry in listed(engine):
        for action in ("pause", "resume", "delete"):
            at = time.time()
            engine.get("/download/%s?taskid=%s" % (action, entry["taskid"]))
            times[action].append(1000 * (time.time() - at))
            if action == "pause":
                now = [e for e in listed(engine) if e["taskid"] == entry["taskid"]][0]
                paused.append((now.get("stateName"), now.get("error_code"), now.get("errorDetails", "")))
    said = Counter("%s, error %s: \"%s\"" % p for p in paused)
    return "; ".join("%s %.1f-%.1f ms (%d)" % (a, min(t), max(t), len(t)) for a, t in times.items()) + \
        "; after a pause: " + "; ".join("%d x %s" % (n, text) for text, n in said.items()) + \
        "; listed at the end: %d" % len(listed(engine))


def trickle(pace):
    """send() of a server that writes every answer's body at pace bytes a second."""
    def send(handler, part):
        try:
            for at in range(0, len(part), pace):
                handler.wfile.write(part[at:at + pace])
                handler.wfile.flush()
                time.sleep(1)
        except OSError:
            handler.close_connection = True
    return send


def run_trickle(engine, args, requests):
    body = os.urandom(4 * MIB)
    slow = started(serve(None, lambda: (body, '"slow"'), trickle(args.pace), requests.note))
    healthy = started(serve(os.urandom(MIB)))
    began = time.time()
    for i in range(args.waiting):
        add(engine, "http://127.0.0.1:%d/t.bin?n=%d" % (slow.server_address[1], i), "t%d.bin" % i)
    adds = []  # (name, time of its add, time of its finish)
    seen = {}  # trickling download: [(time, state)] as its state changed
    cpu = cpu_seconds(engine.process.pid)
    next_add = began + args.every
    while time.time() - began < args.seconds:
        if time.time() >= next_add:
            name = "h%d.bin" % len(adds)
            adds.append([name, time.time(), None])
            add(engine, "http://127.0.0.1:%d/h.bin?n=%d" % (healthy.server_address[1], len(adds)), name)
            next_add += args.every
        now = time.time()
        for entry in listed(engine):
            path = entry.get("filepath", "")
            name = os.path.basename(path)
            for row in adds:
                if row[0] == name and row[2] is None and entry.get("stateName") == "finished":
                    row[2] = now
            if name.startswith("t"):
                states = seen.setdefault(name, [])
                if not states or states[-1][1] != entry.get("stateName"):
                    states.append((now - began, entry.get("stateName"), entry.get("errorDetails", "")))
        time.sleep(0.05)
    ended = time.time()
    cpu = cpu_seconds(engine.process.pid) - cpu
    waits = ", ".join("%.1f" % (row[2] - row[1]) if row[2] else "never" for row in adds)
    lines = []
    for name in sorted(seen):
        states = seen[name]
        failures = [at for at, state, _ in states if state == "failed"]
        back = []
        for i, (at, state, _) in enumerate(states):
            if state != "failed":
                continue
            again = next((a for a, s, _ in states[i + 1:] if s == "started"), None)
            back.append("%.0f" % (again - at) if again else "-")
        lines.append("  %s: failed at %s s, started again after %s s; states: %s" % (
            name, ", ".join("%.0f" % at for at in failures), ", ".join(back),
            " ".join("%.0f:%s" % (at, state) for at, state, _ in states)))
    minutes = [requests.between(began + 60 * m, began + 60 * (m + 1)) for m in range(int((ended - began) / 60))]
    return "%d trickling at %d B/s, a healthy add every %.0f s for %.0f s: each add finished after %s s; engine CPU " \
           "%.2f s; requests to the trickling server a minute: %s\n%s" % (
               args.waiting, args.pace, args.every, args.seconds, waits, cpu, minutes, "\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", action="append", required=True, help="an engine_main build (runs alternate)")
    parser.add_argument("--case", choices=("behind", "waiting", "middlebox", "slowfirst", "trickle", "gone",
                                           "controls"), required=True)
    parser.add_argument("--waiting", type=int, default=9)
    parser.add_argument("--after", type=int, help="waiting downloads added before the healthy one")
    parser.add_argument("--settle", type=float, default=0, help="seconds before the healthy download's add")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--every", type=float, help="seconds between network changes")
    parser.add_argument("--delay", type=float, default=4)
    parser.add_argument("--heal", type=float, help="seconds after which the refusing server answers every GET")
    parser.add_argument("--pace", type=int, default=300, help="bytes a second of the trickling server")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    if args.case in ("middlebox", "slowfirst"):
        args.every = args.every or (3 if args.case == "middlebox" else 2)
    if args.case == "trickle":
        args.every = args.every or 30
    case = {"behind": run_behind, "waiting": run_waiting, "middlebox": run_middlebox, "slowfirst": run_slowfirst,
            "trickle": run_trickle, "gone": run_gone, "controls": run_controls}
    for run in range(args.runs):
        for program in args.engine:
            data = tempfile.mkdtemp(prefix="wait-bench-")
            engine = Engine(program, data)
            try:
                text = case[args.case](engine, args, Requests())
                print("run %d %s (%s): %s (%s at the end)" % (run + 1, program, args.case, text, load()), flush=True)
            finally:
                if engine.process.poll() is None:
                    engine.stop()
                shutil.rmtree(data, ignore_errors=True)
                while SERVERS:
                    SERVERS.pop().shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
