#!/usr/bin/env python3
"""Many small offline downloads through the engine, side by side with another build.

Runs engine_main builds in turn (alternating, --rounds times each), each with a
data directory of its own, against a small HTTP server of our own on loopback
serving a file of --bytes bytes (HEAD, Range, no validators). Each round adds
--count downloads of it through the local server ("/download/add", one after
another, as a season of episodes or a podcast feed is added) and waits until
"/state/downloads" lists every one finished. Prints, per round, the time from
the first add to the last finish and the engine's CPU time, then each build's
mean and the ratio to the first build's.

Run by hand (not in CI), with Release builds:
    bench/download_small_bench.py --engine build/rel/engine/core/entrance/api/engine_main \\
        --engine /tmp/base/build/rel/engine/core/entrance/api/engine_main
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request


def asked_range(handler, length, etag=None):
    """The bytes a request asks of a file of length: (first, last, status); a
    416 (answered here) when none of them is there. A range under If-Range of
    another ETag than etag is the whole file."""
    first, last = 0, length - 1
    status = 200
    asked = handler.headers.get("Range", "")
    condition = handler.headers.get("If-Range")
    if asked.startswith("bytes=") and (condition is None or condition == etag):
        start, _, end = asked[6:].partition("-")
        if start.isdigit():
            first = int(start)
            last = min(int(end), last) if end.isdigit() else last
            status = 206
    if first > last:
        handler.send_response(416)
        handler.send_header("Content-Range", "bytes */%d" % length)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        status = 416
    return first, last, status


def serve(body, now=None, send=None, early=None, port=0):
    """A server on loopback, in threads of its own, of one file: body without
    a validator, or what now() gives, (body, ETag). send(handler, part)
    writes an answer's body (at once without it). early(handler), where
    given, sees each request first and answers it itself (an error status)
    by returning True. On port, where given (a server back on its port)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, with_body):
            if early and early(self):
                return
            served, etag = now() if now else (body, None)
            first, last, status = asked_range(self, len(served), etag)
            if status == 416:
                return
            part = served[first:last + 1]
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(part)))
            if etag:
                self.send_header("ETag", etag)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(served)))
            self.end_headers()
            if with_body and send:
                send(self, part)
            elif with_body:
                try:
                    self.wfile.write(part)
                except ConnectionError:  # the client went: what it does next is its own
                    self.close_connection = True

        def do_HEAD(self):
            self.answer(False)

        def do_GET(self):
            self.answer(True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(port, target):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=60) as answer:
        return json.loads(answer.read() or b"{}")


def one_round(engine, url, count):
    data = tempfile.mkdtemp(prefix="small-bench-")
    port = free_port()
    process = subprocess.Popen([engine, "port=%d&data_dir=%s" % (port, data)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                get(port, "/state/downloads")
                break
            except OSError:
                time.sleep(0.05)
        cpu_before = cpu_seconds(process.pid)
        began = time.time()
        for i in range(count):
            source = urllib.parse.quote(url + "?episode=%d" % i, safe="")
            get(port, "/download/add?enc=plain&url=%s&filepath=e%d.bin" % (source, i))
        while True:
            listed = get(port, "/state/downloads").get("state", {}).get("resources", [])
            finished = sum(1 for entry in listed if entry.get("state") == 2)
            if finished >= count:
                break
            if time.time() - began > 600:
                raise RuntimeError("only %d of %d finished after 600 s" % (finished, count))
            time.sleep(0.05)
        return time.time() - began, cpu_seconds(process.pid) - cpu_before
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=90)
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", action="append", required=True, help="an engine_main build (give two or more)")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--bytes", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server = serve(os.urandom(args.bytes))
    url = "http://127.0.0.1:%d/f.bin" % server.server_address[1]
    results = {engine: [] for engine in args.engine}
    for round_number in range(args.rounds):
        for engine in args.engine:
            seconds, cpu = one_round(engine, url, args.count)
            results[engine].append((seconds, cpu))
            print("round %d %s: %.2f s, engine CPU %.2f s" % (round_number + 1, engine, seconds, cpu), flush=True)
    first = None
    for engine, rows in results.items():
        mean = sum(r[0] for r in rows) / len(rows)
        cpu = sum(r[1] for r in rows) / len(rows)
        first = first or mean
        print("%s: mean %.2f s (CPU %.2f s), %.3f of the first" % (engine, mean, cpu, mean / first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
