#!/usr/bin/env python3
"""A program of another user on the shared loopback interface (tests run it
with setpriv --reuid=nobody). Prints "ready" once it listens and
"connection" for each connection it accepts.

  foreign_peer.py record ADDRESS PORT FILE
      Accepts connections, appends every byte received to FILE, and answers
      each read with a healthy HTTP reply, so any client that trusted it would
      go on talking.
  foreign_peer.py stream ADDRESS PORT
      A WebSocket server that completes every handshake and then sends a
      "focus_gui" event every 0.2 s.
  foreign_peer.py hold ADDRESS PORT
      Listens and never accepts.
"""
import base64
import hashlib
import socket
import sys
import threading
import time

HEALTHY = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{"status":"ok"}'
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC11B85"


def listen(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((address, port))
    s.listen(16)
    print("ready", flush=True)
    return s


def record(conn, path):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            with open(path, "ab") as f:
                f.write(data)
            try:
                conn.sendall(HEALTHY)
            except OSError:
                return


def stream(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
        key = b""
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        message = b'{"event":"focus_gui","data":{}}'
        frame = bytes([0x81, len(message)]) + message
        try:
            while True:
                conn.sendall(frame)
                time.sleep(0.2)
        except OSError:
            return


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = listen(address, port)
    if mode == "hold":
        while True:
            time.sleep(60)
    while True:
        conn, _ = server.accept()
        print("connection", flush=True)
        if mode == "record":
            target, args = record, (conn, sys.argv[4])
        else:
            target, args = stream, (conn,)
        threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
