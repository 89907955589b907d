#!/usr/bin/env python3
"""Loads that fill the local server's connections, or its long answers'
share, from outside.

Each load runs against a fresh engine_main (Release; by default the one
scripts/run builds into build/run) on loopback, while a prober asks
"/state/ok" on a new connection five times a second (each probe waits at
most 1 s). What /state/ok answered is printed per 10 s, with the seconds in
which it answered at least once, and what the load itself kept.

  bench/full_server_loads.py [--engine PATH] [--load NAME ...] [--seconds N]

The loads (--seconds shortens or lengthens the long ones):
  rtsp-rtcp          256 RTSP connections each DESCRIBE, SETUP over UDP and
                     PLAY the real-time stream, then read nothing on the
                     control connection and send an 8-byte RTCP receiver
                     report to their session every 5 s (150 s)
  rtsp-rtcp-options  the same, with an OPTIONS on each connection every 50 s
                     as well (150 s)
  flv-silent         256 FLV players that send their request and never read
                     (60 s)
  play-waits         256 "/play" requests for an origin that accepts and
                     never answers, each asked again as soon as its answer
                     (504) or its close comes (75 s)
  paced-reader       a player reading a 20 MB stored segment at 60 KB/s
                     (curl --limit-rate 60k, 60 s) beside 255 connections
                     that trickle request heads (a byte every 0.3 s, back at
                     once when closed)
  rtsp-viewer        ffmpeg playing the stream over RTSP (RTP over UDP) for
                     70 s beside the same 255 trickling connections
  rtsp-idle-sessions 77 RTSP connections that SETUP 4 sessions each and send
                     nothing more: a new viewer's SETUP at 5 s and at 66 s
  options-young      239 playing RTSP sessions (as rtsp-rtcp) and 17
                     connections that send an RTSP OPTIONS every 0.8 s and
                     the first byte of the next request as soon as each
                     answer comes, 256 in all (40 s)
  options-young-alone  256 such connections and nothing else (30 s)
  heads-flood        239 playing RTSP sessions and 300 new connections a
                     second, each sending an unfinished request head and
                     nothing more (40 s)
  heads-flood-alone  1,500 such connections a second and nothing else (30 s)
  flv-burst          300 FLV players joining at once, each reading its
                     stream and asking again 1 s after it ends (60 s)

The real-time stream comes from nginx's RTMP module, published by ffmpeg
(a 320x240 test pattern at 400 kbit/s with AAC, in real time); the segment
from nginx's HTTP server. Needs nginx, libnginx-mod-rtmp, ffmpeg and curl.
"""

import argparse
import base64
import collections
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
CONNECTIONS = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query_for(url):
    return "enc=base64&url=" + urllib.parse.quote(base64.b64encode(url.encode()).decode(), safe="")


# --- outside programs -------------------------------------------------------


class Sources:
    """nginx (RTMP and HTTP), the publisher, and a time service."""

    def __init__(self, work):
        self.work = work
        self.rtmp_port = free_port()
        self.http_port = free_port()
        www = os.path.join(work, "www")
        os.makedirs(www, exist_ok=True)
        # nginx's worker may run as another user.
        os.chmod(work, 0o755)
        os.chmod(www, 0o755)
        with open(os.path.join(www, "index.m3u8"), "w") as playlist:
            playlist.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                           "#EXTINF:10.0,\nseg0.ts\n#EXT-X-ENDLIST\n")
        # 20 MB of MPEG-TS packets (sync byte and noise): served as it is.
        packet = 188
        with open(os.path.join(www, "seg0.ts"), "wb") as segment:
            noise = os.urandom(packet * 1000)
            block = bytearray(noise)
            for at in range(0, len(block), packet):
                block[at] = 0x47
            for _ in range(20 * 1000 * 1000 // len(block) + 1):
                segment.write(block)
        for name in ("index.m3u8", "seg0.ts"):
            os.chmod(os.path.join(www, name), 0o644)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as out:
            out.write(f"""load_module {RTMP_MODULE};
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
rtmp {{ server {{ listen 127.0.0.1:{self.rtmp_port}; chunk_size 4096; application live {{ live on; }} }} }}
http {{
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy; fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{self.http_port}; root {www}; sendfile on; }}
}}
""")
        self.nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", work, "-c", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.rtmp_port)
        self.rtmp = f"rtmp://127.0.0.1:{self.rtmp_port}/live/bench"
        self.publisher = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re",
             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
             "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25", "-b:v", "400k",
             "-c:a", "aac", "-b:a", "64k", "-f", "flv", self.rtmp],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "publisher.log"), "w"))

        class TimeHandler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = ('{"stime":%d}' % int(time.time())).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.time_server = ThreadingHTTPServer(("127.0.0.1", 0), TimeHandler)
        threading.Thread(target=self.time_server.serve_forever, daemon=True).start()
        self.time_host = f"127.0.0.1:{self.time_server.server_address[1]}"

    def stream_query(self):
        return query_for(self.rtmp + "?debuglink=1")

    def close(self):
        self.time_server.shutdown()
        for process in (self.publisher, self.nginx):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def wait_for_port(port, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


class Engine:
    def __init__(self, program, work, sources, name):
        self.port = free_port()
        data = os.path.join(work, "engine-" + name)
        os.makedirs(data, exist_ok=True)
        self.log = os.path.join(work, name + ".log")
        settings = ('{"core.envoriment.serviceHost.api":"%s","core.envoriment.serviceHost.selector":"127.0.0.1:1",'
                    '"core.envoriment.serviceHost.gslb":"127.0.0.1:1"}' % sources.time_host)
        params = (f"port={self.port}&log_type=4&log_file={self.log}&enable_rtl_stream=1&data_dir={data}"
                  f"&settings={urllib.parse.quote(settings, safe='')}")
        self.process = subprocess.Popen([program, params], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(70)
        except subprocess.TimeoutExpired:
            self.process.kill()


# --- the prober ---------------------------------------------------------------


def ask(port, target, timeout=1.0, method="GET"):
    """One request on a new connection: the status code, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                head += chunk
            match = re.match(rb"HTTP/1\.[01] (\d+)", head)
            return int(match.group(1)) if match else None
    except OSError:
        return None


class Prober:
    INTERVAL = 0.2

    def __init__(self, port):
        self.port = port
        self.results = []  # (seconds since start, answered)
        self.stopped = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        due = self.start
        while not self.stopped.is_set():
            at = time.monotonic()
            answered = ask(self.port, "/state/ok") == 200
            self.results.append((at - self.start, answered))
            due += self.INTERVAL
            self.stopped.wait(max(0.0, due - time.monotonic()))

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def report(self, seconds):
        buckets = []
        for begin in range(0, int(seconds), 10):
            inside = [ok for at, ok in self.results if begin <= at < begin + 10]
            buckets.append(f"{sum(inside)}/{len(inside)}")
        answered = sum(ok for _, ok in self.results)
        answered_seconds = {int(at) for at, ok in self.results if ok}
        whole = int(seconds)
        return (f"/state/ok answered {answered} of {len(self.results)} probes; in {len(answered_seconds & set(range(whole)))}"
                f" s of {whole}; per 10 s: {', '.join(buckets)}")


# --- loads -------------------------------------------------------------------


class RtspClient:
    def __init__(self, port, path):
        self.path = path
        self.cseq = 0
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        self.sock.settimeout(30)
        self.pending = b""

    def request(self, method, target, headers=""):
        self.cseq += 1
        self.sock.sendall(f"{method} {target} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}\r\n".encode())
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("closed")
            self.pending += chunk
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        length = int((re.search(rb"(?i)content-length:\s*(\d+)", head) or [0, b"0"])[1])
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("closed")
            rest += chunk
        self.pending = rest[length:]
        return head.decode("latin-1"), rest[:length].decode("latin-1")

    def describe(self):
        head, body = self.request("DESCRIBE", self.path, "Accept: application/sdp\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise OSError(head.split("\r\n")[0])
        base = re.search(r"(?im)^content-base:\s*(\S+)", head).group(1)
        video = body.find("m=video")
        control = re.search(r"a=control:(\S+)", body[video:]).group(1)
        return base, control

    def setup(self, base, control, rtp_port, session=None):
        headers = f"Transport: RTP/AVP;unicast;client_port={rtp_port}-{rtp_port + 1}\r\n"
        if session:
            headers += f"Session: {session}\r\n"
        head, _ = self.request("SETUP", f"{base}/{control}", headers)
        status = head.split("\r\n")[0]
        if " 200 " not in status:
            return status, None, None
        session_id = re.search(r"(?im)^session:\s*([^;\r\n]+)", head).group(1)
        server_rtcp = int(re.search(r"server_port=\d+-(\d+)", head).group(1))
        return status, session_id, server_rtcp


def received(sock, size=65536):
    """What a readable socket holds: b"" once the peer closed or reset."""
    try:
        return sock.recv(size)
    except OSError:
        return b""


def alive(sock):
    """Reads what waits without blocking: False once the peer closed or reset."""
    sock.setblocking(False)
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def rtsp_playing(engine, sources, seconds, options_every, count=CONNECTIONS, beside=None):
    """Playing sessions that send RTCP every 5 s and never read; beside, when
    given, starts another load once they play and returns what stops it and
    reports."""
    path = "/stream/live?" + sources.stream_query()
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(100):  # a pair of neighbouring ports
        rtp_port = free_port() & ~1
        try:
            rtp.bind(("127.0.0.1", rtp_port))
            rtcp.bind(("127.0.0.1", rtp_port + 1))
            break
        except OSError:
            rtp.close()
            rtcp.close()
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sessions = []
    failures = 0
    began = time.monotonic()
    for _ in range(count):
        try:
            client = RtspClient(engine.port, path)
            base, control = client.describe()
            status, session, server_rtcp = client.setup(base, control, rtp_port)
            if session is None:
                raise OSError(status)
            head, _ = client.request("PLAY", base, f"Session: {session}\r\n")
            if " 200 " not in head.split("\r\n")[0]:
                raise OSError(head.split("\r\n")[0])
            sessions.append((client, base, server_rtcp))
        except (OSError, AttributeError) as error:
            failures += 1
            if failures == 1:
                print(f"  a session did not play: {error}")
    print(f"  {len(sessions)} sessions playing after {time.monotonic() - began:.1f} s ({failures} failed)")
    other = beside(engine) if beside else None
    prober = Prober(engine.port)
    report = b"\x80\xc9\x00\x01" + os.urandom(4)
    start = time.monotonic()
    next_report = start
    next_options = start + options_every if options_every else None
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_report:
            for _, _, server_rtcp in sessions:
                rtcp.sendto(report, ("127.0.0.1", server_rtcp))
            next_report += 5
        if next_options and now >= next_options:
            for client, base, _ in sessions:
                client.cseq += 1
                try:
                    client.sock.sendall(f"OPTIONS {base} RTSP/1.0\r\nCSeq: {client.cseq}\r\n\r\n".encode())
                except OSError:
                    pass
            next_options += options_every
        time.sleep(0.05)
    prober.stop()
    if other:
        other()
    kept = sum(alive(client.sock) for client, _, _ in sessions)
    print("  " + prober.report(seconds))
    print(f"  control connections still open at the end: {kept} of {len(sessions)}")
    for client, _, _ in sessions:
        client.sock.close()
    rtp.close()
    rtcp.close()


def flv_silent(engine, sources, seconds):
    target = "/stream/live.flv?" + sources.stream_query()
    players = []
    for _ in range(CONNECTIONS):
        s = socket.create_connection(("127.0.0.1", engine.port), 10)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        players.append(s)
    prober = Prober(engine.port)
    time.sleep(seconds)
    prober.stop()
    print("  " + prober.report(seconds))
    print(f"  silent players still connected at the end: {sum(alive(s) for s in players)} of {len(players)}")
    for s in players:
        s.close()


def play_waits(engine, sources, seconds):
    # An origin that accepts and never answers.
    origin = socket.socket()
    origin.bind(("127.0.0.1", 0))
    origin.listen(1024)
    held = []
    stop = threading.Event()

    def keep():
        origin.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(origin.accept()[0])
            except OSError:
                pass

    threading.Thread(target=keep, daemon=True).start()
    # The engine takes an origin at "http://127.0.0.1" for its own cache: the
    # origins are named "localhost".
    url = f"http://localhost:{origin.getsockname()[1]}/index.m3u8"
    request = f"GET /play?{query_for(url)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    counts = {}

    def ask_again():
        try:
            s = socket.create_connection(("127.0.0.1", engine.port), 5)
            s.sendall(request)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, bytearray())
        except OSError:
            counts["connect failed"] = counts.get("connect failed", 0) + 1

    for _ in range(CONNECTIONS):
        ask_again()
    prober = Prober(engine.port)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for key, _ in selector.select(0.1):
            s, got = key.fileobj, key.data
            chunk = received(s)
            got += chunk
            match = re.match(rb"HTTP/1\.[01] (\d+)", bytes(got))
            if chunk and not match and b"\r\n" not in got:
                continue
            outcome = match.group(1).decode() if match else "closed"
            counts[outcome] = counts.get(outcome, 0) + 1
            selector.unregister(s)
            s.close()
            ask_again()
    prober.stop()
    stop.set()
    print("  " + prober.report(seconds))
    print("  answers to the waits: " + ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())))
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    for s in held:
        s.close()
    origin.close()


class Tricklers:
    """255 connections each sending a request head a byte every 0.3 s, back at
    once when closed."""

    def __init__(self, port, count=CONNECTIONS - 1):
        self.port = port
        self.count = count
        self.head = b"GET /trickled HTTP/1.1\r\nX-Pad: " + b"a" * 4000
        self.stopped = threading.Event()
        self.reconnects = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        clients = []
        for _ in range(self.count):
            clients.append(self.connect())
        while not self.stopped.is_set():
            start = time.monotonic()
            for i, (s, sent) in enumerate(clients):
                try:
                    s.send(self.head[sent:sent + 1])
                    clients[i] = (s, sent + 1)
                except OSError:
                    s.close()
                    self.reconnects += 1
                    clients[i] = self.connect()
            self.stopped.wait(max(0.0, 0.3 - (time.monotonic() - start)))
        for s, _ in clients:
            s.close()

    def connect(self):
        while not self.stopped.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), 5)
                s.setblocking(False)
                return (s, 0)
            except OSError:
                time.sleep(0.05)
        return (socket.socket(), 0)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def paced_reader(engine, sources, seconds):
    playlist_url = f"http://localhost:{sources.http_port}/index.m3u8"
    body = subprocess.run(["curl", "-s", "--max-time", "30",
                           f"http://127.0.0.1:{engine.port}/play?{query_for(playlist_url)}"],
                          capture_output=True, text=True).stdout
    segment = next(line for line in body.splitlines() if line and not line.startswith("#"))
    if not segment.startswith("http"):
        segment = f"http://127.0.0.1:{engine.port}{segment if segment.startswith('/') else '/' + segment}"
    stored = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                             "--max-time", "60", segment], capture_output=True, text=True).stdout
    print(f"  the segment, read once to store it: {stored}")
    crowd = Tricklers(engine.port)
    time.sleep(2)
    prober = Prober(engine.port)
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "--limit-rate", "60k", "--max-time", str(seconds),
                             "-w", "%{size_download}", segment], capture_output=True, text=True)
    prober.stop()
    crowd.stop()
    ended = {0: "the whole segment", 28: "its own time limit"}.get(result.returncode,
                                                                  f"an error (curl status {result.returncode})")
    print(f"  player: {result.stdout} bytes at 60 KB/s, ended by {ended}")
    print("  " + prober.report(seconds))
    print(f"  trickling connections closed and back: {crowd.reconnects}")


def rtsp_viewer(engine, sources, seconds):
    url = f"rtsp://127.0.0.1:{engine.port}/stream/live?{sources.stream_query()}"
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "3",
                    f"http://127.0.0.1:{engine.port}/stream/live.flv?{sources.stream_query()}"])
    crowd = Tricklers(engine.port)
    time.sleep(2)
    prober = Prober(engine.port)
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", url,
                             "-t", str(seconds), "-f", "null", "-", "-progress", "pipe:1"],
                            capture_output=True, text=True, timeout=seconds + 60)
    prober.stop()
    crowd.stop()
    played = [int(v) for v in re.findall(r"out_time_us=(\d+)", result.stdout)]
    print(f"  ffmpeg over RTSP/UDP played {max(played, default=0) / 1e6:.1f} s of {seconds} "
          f"(status {result.returncode})")
    print("  " + prober.report(seconds))
    print(f"  trickling connections closed and back: {crowd.reconnects}")


def rtsp_idle_sessions(engine, sources, seconds):
    path = "/stream/live?" + sources.stream_query()
    clients = []
    made = 0
    for i in range(77):
        client = RtspClient(engine.port, path)
        base, control = client.describe()
        for track in range(4):
            status, session, _ = client.setup(base, control, 40000 + 2 * (4 * i + track))
            made += session is not None
        clients.append(client)
    print(f"  {made} sessions set up on 77 connections")
    prober = Prober(engine.port)
    start = time.monotonic()
    for at in (5, 66):
        time.sleep(max(0.0, at - (time.monotonic() - start)))
        viewer = RtspClient(engine.port, path)
        base, control = viewer.describe()
        status, _, _ = viewer.setup(base, control, 42000)
        print(f"  a new viewer's SETUP at {at} s: {status}")
        viewer.sock.close()
    time.sleep(max(0.0, seconds - (time.monotonic() - start)))
    prober.stop()
    print("  " + prober.report(seconds))
    for client in clients:
        client.sock.close()


class YoungOptions:
    """Connections that send an RTSP OPTIONS every 0.8 s, the first byte of
    the next one as soon as each answer comes: a request head is always on
    its way, younger than a second. A connection closed is opened again."""

    def __init__(self, port, count):
        self.port = port
        self.request = b"OPTIONS /stream RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        self.stopped = threading.Event()
        self.answers = {}
        self.reconnects = 0
        self.clients = [self.connect() for _ in range(count)]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        while not self.stopped.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), 2)
                s.settimeout(2)
                s.sendall(self.request[:1])
                return s
            except OSError:
                time.sleep(0.05)
        return None

    def run(self):
        while not self.stopped.is_set():
            start = time.monotonic()
            for i, s in enumerate(self.clients):
                try:
                    s.sendall(self.request[1:])
                    got = b""
                    while b"\r\n\r\n" not in got:
                        chunk = s.recv(4096)
                        if not chunk:
                            raise OSError("closed")
                        got += chunk
                    status = got.split(b"\r\n")[0].split(b" ")[1].decode()
                    self.answers[status] = self.answers.get(status, 0) + 1
                    if status != "200" or b"close" in got.lower():
                        raise OSError(status)
                    s.sendall(self.request[:1])
                except (OSError, IndexError):
                    s.close()
                    self.reconnects += 1
                    self.clients[i] = self.connect()
                if self.stopped.is_set():
                    break
            self.stopped.wait(max(0.0, 0.8 - (time.monotonic() - start)))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for s in self.clients:
            if s:
                s.close()
        print("  OPTIONS answers: " + ", ".join(f"{k}: {v}" for k, v in sorted(self.answers.items())) +
              f"; connections closed and opened again: {self.reconnects}")


class HeadFlood:
    """New connections at a rate, each sending an unfinished request head and
    nothing more; each is closed once the server closes it (its answer
    counted) or 12 s after it began. It runs in a process of its own, so the
    prober's thread does not wait for it."""

    def __init__(self, port, rate):
        self.port = port
        self.rate = rate
        self.stopped = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.counts = {}
        self.opened = 0
        self.process = multiprocessing.Process(target=self.flood, daemon=True)
        self.process.start()

    def flood(self):
        self.run()
        self.results.put((self.opened, self.counts))

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def run(self):
        selector = selectors.DefaultSelector()
        open_since = collections.deque()  # (time, socket), oldest first
        start = time.monotonic()
        while not self.stopped.is_set():
            now = time.monotonic()
            while self.opened < (now - start) * self.rate:
                self.opened += 1
                try:
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", self.port))
                    selector.register(s, selectors.EVENT_WRITE, "connecting")
                    open_since.append((now, s))
                except OSError:
                    self.count("no socket")
            for key, events in selector.select(0.005):
                s = key.fileobj
                if key.data == "connecting":
                    try:
                        s.send(b"GET /flood HTTP/1.1\r\nX-Pad: a")
                        selector.modify(s, selectors.EVENT_READ, "sent")
                    except OSError:
                        self.count("connect failed")
                        selector.unregister(s)
                        s.close()
                    continue
                got = received(s, 4096)
                match = re.match(rb"HTTP/1\.[01] (\d+)", got)
                self.count(("answered " + match.group(1).decode()) if match else "closed without an answer")
                selector.unregister(s)
                s.close()
            while open_since and (open_since[0][0] < now - 12 or open_since[0][1].fileno() < 0):
                _, s = open_since.popleft()
                if s.fileno() >= 0:
                    self.count("still open at 12 s")
                    selector.unregister(s)
                    s.close()
        for _, s in open_since:
            if s.fileno() >= 0:
                s.close()

    def stop(self):
        self.stopped.set()
        self.opened, self.counts = self.results.get()
        self.process.join()
        print(f"  unfinished heads: {self.opened} connections; " +
              ", ".join(f"{k}: {v}" for k, v in sorted(self.counts.items())))


def flv_burst(engine, sources, seconds, players=300):
    """Players joining at once, each reading its stream and asking again 1 s
    after it ends."""
    request = f"GET /stream/live.flv?{sources.stream_query()} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    outcomes = []  # (player, began, outcome, seconds it lasted)
    again = []  # (when, player)

    def join(player):
        try:
            s = socket.create_connection(("127.0.0.1", engine.port), 5)
            s.sendall(request)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, {"player": player, "began": time.monotonic(), "got": b"",
                                                        "bytes": 0})
        except OSError:
            outcomes.append((player, time.monotonic(), "connect failed", 0.0))
            again.append((time.monotonic() + 1, player))

    for player in range(players):
        join(player)
    prober = Prober(engine.port)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, _ in selector.select(0.05):
            s, state = key.fileobj, key.data
            chunk = received(s)
            if chunk:
                state["bytes"] += len(chunk)
                if len(state["got"]) < 64:
                    state["got"] += chunk[:64]
                continue
            match = re.match(rb"HTTP/1\.[01] (\d+)", state["got"])
            lasted = time.monotonic() - state["began"]
            if not match:
                outcome = "closed without an answer"
            elif match.group(1) == b"200":
                outcome = "cut"
            else:
                outcome = match.group(1).decode()
            outcomes.append((state["player"], state["began"], outcome, lasted))
            selector.unregister(s)
            s.close()
            again.append((time.monotonic() + 1, state["player"]))
        now = time.monotonic()
        due = [player for when, player in again if when <= now]
        again[:] = [(when, player) for when, player in again if when > now]
        for player in due:
            join(player)
    prober.stop()
    playing = [key.data for key in selector.get_map().values()]
    first = {}
    for player, began, outcome, lasted in outcomes:
        first.setdefault(player, outcome)
    first_counts = {}
    for player in range(players):
        outcome = first.get(player, "playing at the end")
        first_counts[outcome] = first_counts.get(outcome, 0) + 1
    totals = {}
    for _, _, outcome, lasted in outcomes:
        key = outcome + (" 1.0-1.1 s after it began" if outcome == "cut" and 1.0 <= lasted < 1.1 else "")
        totals[key] = totals.get(key, 0) + 1
    print("  " + prober.report(seconds))
    print("  the first attempt of each player: " + ", ".join(f"{k}: {v}" for k, v in sorted(first_counts.items())))
    print(f"  all {len(outcomes) + len(playing)} attempts: " +
          ", ".join(f"{k}: {v}" for k, v in sorted(totals.items())) + f", playing at the end: {len(playing)}")
    print(f"  bytes the players playing at the end took: {sum(p['bytes'] for p in playing)}")
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def young_options_alone(engine, sources, seconds):
    crowd = YoungOptions(engine.port, CONNECTIONS)
    prober = Prober(engine.port)
    time.sleep(seconds)
    prober.stop()
    crowd.stop()
    print("  " + prober.report(seconds))


def head_flood_alone(engine, sources, seconds):
    flood = HeadFlood(engine.port, 1500)
    prober = Prober(engine.port)
    time.sleep(seconds)
    prober.stop()
    flood.stop()
    print("  " + prober.report(seconds))


def beside_sessions(start):
    """239 playing sessions (within the long answers' share) and another load."""
    def run(engine, sources, seconds):
        def begin(engine):
            return start(engine.port).stop
        rtsp_playing(engine, sources, seconds, None, count=CONNECTIONS - 17, beside=begin)
    return run


LOADS = {
    "rtsp-rtcp": (150, lambda e, s, n: rtsp_playing(e, s, n, None)),
    "rtsp-rtcp-options": (150, lambda e, s, n: rtsp_playing(e, s, n, 50)),
    "flv-silent": (60, flv_silent),
    "play-waits": (75, play_waits),
    "paced-reader": (60, paced_reader),
    "rtsp-viewer": (70, rtsp_viewer),
    "rtsp-idle-sessions": (70, rtsp_idle_sessions),
    "options-young": (40, beside_sessions(lambda port: YoungOptions(port, 17))),
    "options-young-alone": (30, young_options_alone),
    "heads-flood": (40, beside_sessions(lambda port: HeadFlood(port, 300))),
    "heads-flood-alone": (30, head_flood_alone),
    "flv-burst": (60, flv_burst),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build/run/engine/core/entrance/api/engine_main"))
    parser.add_argument("--load", action="append", choices=sorted(LOADS), help="a load to run (default: all)")
    parser.add_argument("--seconds", type=float, help="how long each load runs (default: its own)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (logs) and print it")
    args = parser.parse_args()
    for program in ("nginx", "ffmpeg", "curl"):
        if not shutil.which(program) and not os.path.exists("/usr/sbin/" + program):
            sys.exit(f"needs {program}")
    if not os.path.exists(RTMP_MODULE):
        sys.exit("needs libnginx-mod-rtmp")
    if not os.access(args.engine, os.X_OK):
        sys.exit(f"no engine program at {args.engine} (scripts/run builds one into build/run)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 20, hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))

    work = tempfile.mkdtemp(prefix="full-server-loads-")
    sources = Sources(work)
    try:
        time.sleep(3)  # the publisher's stream reaches nginx
        for name in args.load or list(LOADS):
            default_seconds, run = LOADS[name]
            seconds = args.seconds or default_seconds
            print(f"{name} ({seconds:g} s)", flush=True)
            engine = Engine(args.engine, work, sources, name)
            try:
                run(engine, sources, seconds)
            finally:
                engine.close()
            sys.stdout.flush()
    finally:
        sources.close()
        if args.keep:
            print(f"logs in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
