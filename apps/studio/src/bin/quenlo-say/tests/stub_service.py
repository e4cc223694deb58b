#!/usr/bin/python3
"""A stand-in for the local speech service: records every raw request and plays scripted answers.

Usage: stub_service.py FOLDER. Listens on an ephemeral port of 127.0.0.1 and writes it to
FOLDER/port once listening. Each request's bytes go to FOLDER/req-N (N from 1). Answers come from
FOLDER/answers.json, read anew for every request: an object mapping "METHOD PATH" to a list of
answers used in turn (the last one repeats). An answer is {"status": 200, "body": "<text>"}, or
{"raw": "<the whole answer text>"}, or {"close": true} to close without answering, or
{"endless": true}: a 200 head and then body bytes until the client goes, or {"trickle": seconds}: a
200 head and then one byte of body every so many seconds until the client goes; "delay" (seconds)
waits first. Without a match the answer is 200 {"spoken":true}. A connection closed before its
first byte is not recorded. Ends when its standard input closes.
"""
import json
import os
import socket
import sys
import threading
import time

folder = sys.argv[1]
used = {}
count = 0


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def answer_for(request):
    first = request.split(b"\r\n", 1)[0].decode("utf-8", "replace").split(" ")
    key = " ".join(first[:2])
    try:
        with open(os.path.join(folder, "answers.json"), encoding="utf-8") as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    answers = script.get(key)
    if not answers:
        return {"status": 200, "body": '{"spoken":true}'}
    i = used.get(key, 0)
    used[key] = i + 1
    return answers[min(i, len(answers) - 1)]


def serve(listener):
    global count
    while True:
        conn, _ = listener.accept()
        with conn:
            request = read_request(conn)
            # A connection closed before its first byte (the companion looking for the
            # service) is no request.
            if not request:
                continue
            count += 1
            path = os.path.join(folder, f"req-{count}")
            with open(path + ".part", "wb") as f:
                f.write(request)
            os.rename(path + ".part", path)
            a = answer_for(request)
            time.sleep(a.get("delay", 0))
            if a.get("close"):
                continue
            if a.get("endless") or "trickle" in a:
                head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                piece = b"x" * 65536 if a.get("endless") else b"x"
                try:
                    conn.sendall(head)
                    while True:
                        conn.sendall(piece)
                        time.sleep(a.get("trickle", 0))
                except OSError:
                    pass
                continue
            if "raw" in a:
                out = a["raw"].encode("utf-8")
            else:
                body = a.get("body", "").encode("utf-8")
                out = (f"HTTP/1.1 {a.get('status', 200)} X\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
            try:
                conn.sendall(out)
            except OSError:
                pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(os.path.join(folder, "port.part"), "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(os.path.join(folder, "port.part"), os.path.join(folder, "port"))
threading.Thread(target=serve, args=(listener,), daemon=True).start()
sys.stdin.read()
