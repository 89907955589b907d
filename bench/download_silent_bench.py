#!/usr/bin/env python3
"""A download through a link that goes silent while the network changes, through engine_main.

Runs engine_main (a data directory of its own each run) against a server of our own on
loopback: one file of --mib MiB under one strong ETag, ranges, sent at --rate bytes a second.
Once the server has sent --after bytes the link goes silent for --silence seconds: no answer
gets a byte (headers included), and new requests wait as well. The network changes every
--every seconds through the local server's hook ("/control/params?enviroment.networkType="),
the changes keeping to the silence's clock: the first one N s after the silence began, for
each N of --phases, the last one before the link comes back (--after-back: they go on).
For each phase of --phases, prints how the download ended and how long after the link came
back, with the changes, the times it was listed failed and the requests the server saw.

Run by hand (not in CI), with a Release build:
    bench/download_silent_bench.py --engine build/rel/engine/core/entrance/api/engine_main --phases 0,5,10,15
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_putback_bench import Engine  # noqa: E402
from download_small_bench import serve as serve_file  # noqa: E402

CHUNK = 16 * 1024


class Link:
    """The server's side of the link: silent from the moment --after bytes were sent, for --silence s."""

    def __init__(self, after, silence):
        self.after = after
        self.silence = silence
        self.sent = 0
        self.requests = 0
        self.silent_from = None
        self.lock = threading.Lock()

    def back_at(self):
        return None if self.silent_from is None else self.silent_from + self.silence

    def wait_while_silent(self):
        while True:
            back = self.back_at()
            if back is None or time.time() >= back:
                return
            time.sleep(0.02)

    def note_sent(self, count):
        with self.lock:
            self.sent += count
            if self.silent_from is None and self.sent >= self.after:
                self.silent_from = time.time()


def serve(body, etag, rate, link):
    """The small bench's server of body under etag, each answer's body sent at rate through link."""
    def early(handler):
        with link.lock:
            link.requests += 1
        link.wait_while_silent()
        return False

    def send(handler, part):
        began = time.time()
        done = 0
        while done < len(part):
            link.wait_while_silent()
            due = began + done / rate
            if due > time.time():
                time.sleep(due - time.time())
            piece = part[done:done + CHUNK]
            try:
                handler.wfile.write(piece)
            except OSError:
                return
            done += len(piece)
            link.note_sent(len(piece))

    return serve_file(body, now=lambda: (body, etag), send=send, early=early)


def one_run(args, phase):
    body = os.urandom(args.mib * 1024 * 1024)
    link = Link(args.after, args.silence)
    server = serve(body, '"v1-%d"' % os.getpid(), args.rate, link)
    data = tempfile.mkdtemp(prefix="silent-bench-")
    log = open("%s.%g" % (args.log, phase), "w") if args.log else subprocess.DEVNULL
    engine = Engine(args.engine, data, log)
    try:
        url = "http://127.0.0.1:%d/f.bin" % server.server_address[1]
        began = time.time()
        engine.get("/download/add?enc=plain&url=%s&filepath=f.bin" % urllib.parse.quote(url, safe=""))
        changes, failures, was_failed, seen = [], 0, False, ""
        states, last_state = [], None
        next_change = None
        while time.time() - began < args.limit:
            now = time.time()
            if link.silent_from is not None and next_change is None:
                next_change = link.silent_from + phase
            if next_change is not None and not args.after_back and next_change >= link.back_at():
                next_change = float("inf")
            if next_change is not None and now >= next_change:
                changes.append(next_change - link.silent_from)
                engine.get("/control/params?enviroment.networkType=%d" % (3 if len(changes) % 2 else 1))
                next_change += args.every
            listed = engine.get("/state/downloads").get("state", {}).get("resources", [])
            entry = listed[0] if listed else {}
            state = entry.get("stateName")
            if state != last_state and link.silent_from is not None:
                states.append("%s %.0f" % (state, now - link.silent_from))
            last_state = state
            failed = state == "failed"
            if failed and not was_failed:
                failures += 1
                seen = entry.get("errorDetails", "")
            was_failed = failed
            if state == "finished":
                placed = os.path.join(data, "downloads", "f.bin")
                exact = os.path.exists(placed) and open(placed, "rb").read() == body
                return ("finished %.1f s after the link came back (%.1f s in all), %s; changes at %s s of the "
                        "silence, failed %d times (%s), %d requests; listed (s of the silence): %s" % (
                            time.time() - link.back_at(), time.time() - began,
                            "the server's file" if exact else "NOT the server's file",
                            " ".join("%.0f" % c for c in changes), failures, seen, link.requests,
                            ", ".join(states)))
            time.sleep(0.1)
        return ("NOT finished after %d s: %s, %s B, \"%s\"; changes %d, failed %d times, %d requests; listed (s of "
                "the silence): %s" % (args.limit, entry.get("stateName"), entry.get("finished_size"),
                                      entry.get("errorDetails", ""), len(changes), failures, link.requests,
                                      ", ".join(states)))
    finally:
        try:
            engine.stop(30)
        except subprocess.TimeoutExpired:
            engine.kill()
        server.shutdown()
        shutil.rmtree(data, ignore_errors=True)
        if args.log:
            log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, help="an engine_main build")
    parser.add_argument("--phases", default="0,5,10,15", help="seconds of the silence to the first change")
    parser.add_argument("--mib", type=int, default=4)
    parser.add_argument("--rate", type=float, default=1024 * 1024, help="bytes a second")
    parser.add_argument("--after", type=int, default=1024 * 1024, help="bytes sent before the silence")
    parser.add_argument("--silence", type=float, default=100)
    parser.add_argument("--every", type=float, default=20)
    parser.add_argument("--limit", type=float, default=400, help="seconds a run may take")
    parser.add_argument("--log", help="the engine's output goes to this path with the phase appended")
    parser.add_argument("--after-back", action="store_true",
                        help="the changes go on after the link came back (by default the last one comes before)")
    args = parser.parse_args()
    for phase in (float(p) for p in args.phases.split(",")):
        print("phase %g: %s" % (phase, one_run(args, phase)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
