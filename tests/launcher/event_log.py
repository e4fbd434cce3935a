"""Prints each text message of the service's event stream on a line of its own.

A bare WebSocket client (RFC 6455): one handshake, then unmasked server frames;
pings are answered. Ends when the service closes the stream.
    python3 event_log.py PORT
"""
import base64
import os
import socket
import sys

port = int(sys.argv[1])
sock = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall(
    f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
pending = b""
while b"\r\n\r\n" not in pending:
    data = sock.recv(4096)
    if not data:
        sys.exit("the stream closed during the handshake")
    pending += data
head, pending = pending.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit("handshake refused: " + head.decode(errors="replace"))
print("connected", flush=True)


def read(n):
    global pending
    while len(pending) < n:
        data = sock.recv(65536)
        if not data:
            sys.exit(0)
        pending += data
    out, pending = pending[:n], pending[n:]
    return out


while True:
    first, second = read(2)
    opcode, size = first & 0x0F, second & 0x7F
    if size == 126:
        size = int.from_bytes(read(2), "big")
    elif size == 127:
        size = int.from_bytes(read(8), "big")
    payload = read(size)
    if opcode == 1:
        print(payload.decode(), flush=True)
    elif opcode == 9:
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + masked)
    elif opcode == 8:
        sys.exit(0)
