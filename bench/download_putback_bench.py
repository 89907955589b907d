#!/usr/bin/env python3
"""An older version's partial file put back in place, through engine_main.

Runs an engine_main build (a data directory of its own per run) against a
small HTTP server of our own on loopback that serves one file at a bounded
rate with a strong ETag per version, ranges, and If-Range (another ETag gets
the whole file). Each run takes one of two shapes, as a user who restores a
partial file by hand after a crash would meet them:

  kill   8 MiB of version 1 paused at 3 MiB and its partial file copied aside;
         version 2 published (its first and last 64 KiB changed) and the
         download resumed (compared, taken again from byte 0); the engine
         killed (SIGKILL) at about 2 MiB of version 2; the 3 MiB of version 1
         written back over the partial file in place; the engine started
         again on the same data directory.
  pause  4 MiB of version 2 (version 1 with 4 KiB changed at 1.5 MiB) paused
         at 1 MiB; the first 2 MiB of version 1 written back over the partial
         file in place; the download resumed.

The put-back is made with --tool ("cp": cp over the file; "cat": cat > the
file): both keep the partial file's inode. Each run prints how the placed file
ended, MiB by MiB ("2" a MiB of the server's version, "1" of version 1, "="
both the same, "x" neither), and the bytes the server sent after the
put-back.

Run by hand (not in CI), with a Release build:
    bench/download_putback_bench.py --engine build/release/engine/core/entrance/api/engine_main \\
        --shape kill --tool cp --runs 5
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_small_bench import free_port, get, serve  # noqa: E402

MIB = 1024 * 1024


class Site:
    """The file the server serves now, its ETag, and what it sent."""

    def __init__(self, body, rate):
        self.lock = threading.Lock()
        self.version = 1
        self.body = body
        self.rate = rate
        self.sent = 0

    def publish(self, body):
        with self.lock:
            self.version += 1
            self.body = body

    def now(self):
        with self.lock:
            return self.body, '"v%d"' % self.version

    def send(self, handler, part):
        """At the bounded rate, counted as it goes."""
        chunk = 64 * 1024
        for at in range(0, len(part), chunk):
            piece = part[at:at + chunk]
            try:
                handler.wfile.write(piece)
            except OSError:
                return
            with self.lock:
                self.sent += len(piece)
            time.sleep(len(piece) / self.rate)


class Engine:
    def __init__(self, program, data, log=subprocess.DEVNULL):
        self.port = free_port()
        self.process = subprocess.Popen([program, "port=%d&data_dir=%s" % (self.port, data)],
                                        stdout=log, stderr=log)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                self.get("/state/downloads")
                return
            except OSError:
                time.sleep(0.05)
        self.kill()
        raise RuntimeError("engine_main did not answer")

    def get(self, target):
        return get(self.port, target)

    def task(self):
        listed = self.get("/state/downloads").get("state", {}).get("resources", [])
        return listed[0] if listed else None

    def wait(self, done, seconds=120):
        deadline = time.time() + seconds
        while time.time() < deadline:
            task = self.task()
            if task is not None and done(task):
                return task
            time.sleep(0.02)
        raise RuntimeError("not reached in %d s: %s" % (seconds, self.task()))

    def act(self, action, task):
        self.get("/download/%s?taskid=%s" % (action, task["taskid"]))

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)

    def stop(self, seconds=90):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=seconds)


def put_back(tool, source, target):
    if tool == "cp":
        subprocess.run(["cp", source, target], check=True)
    else:
        subprocess.run("cat '%s' > '%s'" % (source, target), shell=True, check=True)


def pattern(placed, one, two):
    text = ""
    for at in range(0, max(len(placed), len(two)), MIB):
        mine = placed[at:at + MIB]
        a, b = one[at:at + MIB], two[at:at + MIB]
        text += "=" if mine == a == b else "2" if mine == b else "1" if mine == a else "x"
    return text


def finished(task):
    return task["stateName"] not in ("started", "pending")


def one_run(program, shape, tool, rate):
    one = random.randbytes(8 * MIB if shape == "kill" else 4 * MIB)
    two = bytearray(one)
    if shape == "kill":
        two[:64 * 1024] = random.randbytes(64 * 1024)
        two[-64 * 1024:] = random.randbytes(64 * 1024)
    else:
        two[3 * MIB // 2:3 * MIB // 2 + 4096] = random.randbytes(4096)
    two = bytes(two)
    site = Site(one if shape == "kill" else two, rate)
    server = serve(None, site.now, site.send)
    data = tempfile.mkdtemp(prefix="putback-bench-")
    saved = os.path.join(data, "saved.part")
    url = urllib.parse.quote("http://127.0.0.1:%d/f.bin" % server.server_address[1], safe="")
    engine = Engine(program, data)
    try:
        engine.get("/download/add?enc=plain&url=%s&filepath=f.bin" % url)
        task = engine.wait(lambda t: True)
        partial = task["filepath_tmp"]
        if shape == "kill":
            task = engine.wait(lambda t: t["finished_size"] >= 3 * MIB)
            engine.act("pause", task)
            engine.wait(lambda t: t["stateName"] == "paused")
            shutil.copyfile(partial, saved)
            site.publish(two)
            engine.act("resume", task)
            engine.wait(lambda t: t["finished_size"] < 3 * MIB)
            engine.wait(lambda t: t["finished_size"] >= 2 * MIB)
            engine.kill()
        else:
            task = engine.wait(lambda t: t["finished_size"] >= MIB)
            engine.act("pause", task)
            engine.wait(lambda t: t["stateName"] == "paused")
            with open(saved, "wb") as f:
                f.write(one[:2 * MIB])
        inode = os.stat(partial).st_ino
        put_back(tool, saved, partial)
        assert os.stat(partial).st_ino == inode, "not in place"
        sent = site.sent
        began = time.time()
        if shape == "kill":
            engine = Engine(program, data)
        else:
            engine.act("resume", task)
        task = engine.wait(finished)
        seconds = time.time() - began
        with open(os.path.join(data, "downloads", "f.bin"), "rb") as f:
            placed = f.read()
        ended = "the server's file" if placed == two else "version 1" if placed == one else "neither version"
        return "%s: %s (%s), %s, %.2f MiB sent after the put-back, %.1f s" % (
            task["stateName"], ended, pattern(placed, one, two), task.get("error_code"),
            (site.sent - sent) / MIB, seconds), placed == two
    finally:
        if engine.process.poll() is None:
            engine.stop()
        server.shutdown()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, help="an engine_main build")
    parser.add_argument("--shape", choices=("kill", "pause"), default="kill")
    parser.add_argument("--tool", choices=("cp", "cat"), default="cp")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rate", type=int, default=2 * MIB, help="bytes a second the server sends")
    args = parser.parse_args()
    good = 0
    for run in range(args.runs):
        text, server_file = one_run(args.engine, args.shape, args.tool, args.rate)
        good += server_file
        print("run %d, %s by %s: %s" % (run + 1, args.shape, args.tool, text), flush=True)
    print("%d of %d the server's file" % (good, args.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
