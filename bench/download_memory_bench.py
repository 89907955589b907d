#!/usr/bin/env python3
"""What finished downloads keep of an engine's memory, against a restart on the same list.

Runs one engine_main (a data directory of its own) against the small HTTP server of
download_small_bench.py on loopback, serving a file of --bytes bytes. For each count of
--counts it adds that many downloads of the file in batches of --batch (one after
another, through "/download/add"), waits until "/state/downloads" lists every one
finished and the engine has been idle --idle seconds, and prints the engine's resident
memory (VmRSS) and the CPU time the batch took: the engine's in all, and that of its
threads still there once it has been idle --idle seconds (the event loop, the state file's writer, the
listing's thread: what the list costs, without the transfers' threads, whose work is
the same for each download). Then the engine is stopped (SIGTERM) and
started again on the same data directory; once it lists every record and has been idle
as long, its resident memory is printed beside the figure before the stop, and again once
a change (a move of one task) has made it save the list. Each count runs on a fresh data
directory.

Run by hand (not in CI), with a Release build (scripts/run builds one in build/run):
    bench/download_memory_bench.py --engine build/run/engine/core/entrance/api/engine_main
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_small_bench import cpu_seconds, free_port, get, serve  # noqa: E402


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def thread_cpu(pid):
    # The CPU time of each thread of the process, by its id.
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        times[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return times


def lasting_cpu(before, after):
    # What the threads alive at the end spent since the beginning (those begun
    # since, all they spent): once the engine has been idle a few ticks, the
    # transfers' threads have ended and were joined.
    return sum(spent - before.get(tid, 0) for tid, spent in after.items())


def start(engine, data):
    port = free_port()
    process = subprocess.Popen([engine, "port=%d&data_dir=%s" % (port, data)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            get(port, "/state/downloads")
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("the engine did not answer in 30 s")


def listed(port):
    resources = get(port, "/state/downloads").get("state", {}).get("resources", [])
    return len(resources), sum(1 for entry in resources if entry.get("state") == 2)


def wait_finished(port, count, began):
    # A listing of a long list costs the engine too: asked once a second.
    while True:
        total, finished = listed(port)
        if finished >= count:
            return total
        if time.time() - began > 900:
            raise RuntimeError("only %d of %d finished after 900 s" % (finished, count))
        time.sleep(1)


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=90)


def one_count(engine, url, count, batch, idle):
    data = tempfile.mkdtemp(prefix="memory-bench-")
    process, port = start(engine, data)
    try:
        time.sleep(idle)
        print("%5d finished: RSS %6.1f MiB (the engine idle before any add)" % (0, rss_mib(process.pid)), flush=True)
        added = 0
        while added < count:
            size = min(batch, count - added)
            cpu_before = cpu_seconds(process.pid)
            threads_before = thread_cpu(process.pid)
            began = time.time()
            for i in range(added, added + size):
                source = urllib.parse.quote(url + "?episode=%d" % i, safe="")
                get(port, "/download/add?enc=plain&url=%s&filepath=e%d.bin" % (source, i))
            added += size
            wait_finished(port, added, began)
            seconds = time.time() - began
            cpu = cpu_seconds(process.pid) - cpu_before
            time.sleep(idle)
            lasting = lasting_cpu(threads_before, thread_cpu(process.pid))
            print("%5d finished: RSS %6.1f MiB; downloads %d-%d took %.2f s, engine CPU %.2f s (threads that lasted "
                  "%.2f s)" % (added, rss_mib(process.pid), added - size + 1, added, seconds, cpu, lasting), flush=True)
        before = rss_mib(process.pid)
        stop(process)
        process, port = start(engine, data)
        total, finished = listed(port)
        time.sleep(idle)
        after = rss_mib(process.pid)
        print("%5d finished: RSS %6.1f MiB before the stop, %6.1f MiB after a restart on the list "
              "(%d listed, %d finished); difference %.1f MiB" % (count, before, after, total, finished, before - after),
              flush=True)
        # A change makes the restarted engine save the list, as any use of it soon does.
        last = get(port, "/state/downloads")["state"]["resources"][-1]["taskid"]
        get(port, "/download/prefer?taskid=%s" % urllib.parse.quote(last, safe=""))
        time.sleep(idle)
        saved = rss_mib(process.pid)
        print("%5d finished: RSS %6.1f MiB after the restarted engine saved the list once; difference %.1f MiB" %
              (count, saved, before - saved), flush=True)
    finally:
        if process.poll() is None:
            stop(process)
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, help="an engine_main build")
    parser.add_argument("--counts", default="300,1200", help="downloads per run, comma-separated")
    parser.add_argument("--batch", type=int, default=300)
    parser.add_argument("--bytes", type=int, default=64 * 1024)
    parser.add_argument("--idle", type=float, default=5, help="seconds idle before each figure")
    args = parser.parse_args()
    server = serve(os.urandom(args.bytes))
    url = "http://127.0.0.1:%d/f.bin" % server.server_address[1]
    for count in (int(c) for c in args.counts.split(",")):
        one_count(args.engine, url, count, args.batch, args.idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
