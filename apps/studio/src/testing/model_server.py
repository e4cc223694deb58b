#!/usr/bin/python3
"""A local HTTP/1.1 file server with Range support and scripted faults, for the download tests.

Usage: model_server.py ROOT [CERT KEY]

With a certificate and its key it speaks HTTPS. Listens on 127.0.0.1 on a free port, which it
prints as the first line of standard output, and exits when its standard input closes. A request
for /TOKEN/MODE/NAME serves ROOT/NAME; TOKEN keeps the tests apart (the fault counters and the
request log are kept per token). A line "log TOKEN" on standard input is answered on standard
output by one line: the requests seen for TOKEN as JSON, [{"path": ..., "range": ...}, ...].

Modes:
  ok            the file, honouring "Range: bytes=N-"
  norange       the whole file with 200 whatever the Range header says
  cut           the first answer breaks off halfway through its body; later ones are whole
  cutalways     every answer breaks off halfway
  cutcorrupt    the first answer breaks off halfway, later ones carry a changed last byte
  corrupt       every answer carries a changed last byte
  corruptonce   the first answer carries a changed last byte, later ones are right
  extra         100 bytes more than the file
  overflow      no length announced: the file and then 300,000 bytes more, ended by closing
  nolength      no length announced: the file, ended by closing
  badresume     a Range request gets 206 yet the whole file from its first byte
  slow          waits, then sends the body in small pieces with pauses
  stallonce     the first answer sends its headers and then nothing more
  trickle       honours Range, then sends one byte every 0.1 s (for at most 60 s)
  redirect      302 to the "ok" address of the same file
  loop          302 to itself, for ever
  status-NNN    answers status NNN with a short body
"""

import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
lock = threading.Lock()
log = {}      # token -> list of requests
counts = {}   # path -> requests answered


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # the client hung up on an answer it had stopped reading

    def write_quietly(self, data):
        """Sends data; False once the client has gone (it may stop reading whenever it likes)."""
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except OSError:
            self.close_connection = True
            return False

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) != 4:
            return self.send_bytes(400, b"bad path")
        _, token, mode, name = parts
        rng = self.headers.get("Range")
        with lock:
            log.setdefault(token, []).append({"path": self.path, "range": rng})
            n = counts.get(self.path, 0)
            counts[self.path] = n + 1
        first = n == 0

        if mode.startswith("status-"):
            return self.send_bytes(int(mode[7:]), b"no")
        if mode == "redirect":
            return self.send_bytes(302, b"", [("Location", f"/{token}/ok/{name}")])
        if mode == "loop":
            return self.send_bytes(302, b"", [("Location", self.path)])

        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            return self.send_bytes(404, b"not found")
        with open(path, "rb") as f:
            data = f.read()
        if mode == "extra":
            data += b"\0" * 100
        if mode == "corrupt" or (mode == "corruptonce" and first) or (
                mode == "cutcorrupt" and not first):
            data = data[:-1] + bytes([data[-1] ^ 0xFF])

        if mode in ("overflow", "nolength"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            extra = b"\x5a" * 300_000 if mode == "overflow" else b""
            for i in range(0, len(data), 65536):
                if not self.write_quietly(data[i:i + 65536]):
                    return
            return self.write_quietly(extra)

        start = 0
        if rng and mode != "norange":
            start = int(rng.removeprefix("bytes=").split("-")[0])
            if start >= len(data):
                return self.send_bytes(416, b"", [("Content-Range", f"bytes */{len(data)}")])
        body = data[start:] if mode != "badresume" else data

        self.send_response(206 if start > 0 else 200)
        self.send_header("Content-Length", str(len(body)))
        if start > 0:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        self.end_headers()

        if mode == "cutalways" or (mode in ("cut", "cutcorrupt") and first):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if mode == "stallonce" and first:
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        if mode == "trickle":
            until = time.monotonic() + 60
            for i in range(len(body)):
                if time.monotonic() > until or not self.write_quietly(body[i:i + 1]):
                    break
                time.sleep(0.1)
            self.close_connection = True
            return
        if mode == "slow":
            time.sleep(0.3)
            for i in range(0, len(body), 16384):
                if not self.write_quietly(body[i:i + 16384]):
                    break
                time.sleep(0.02)
            return
        self.write_quietly(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "log":
            with lock:
                print(json.dumps(log.get(words[1], [])), flush=True)
    os._exit(0)  # the test closed our input: its run is over


if __name__ == "__main__":
    main()
