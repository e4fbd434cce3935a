# Takes every connection on 127.0.0.1:8001 and never answers: each health probe
# must give up on its own. Writes one line per accepted connection to argv[1].
import socket
import sys

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 8001))
server.listen(64)
held = []
with open(sys.argv[1], "a", buffering=1) as log:
    while True:
        conn, _ = server.accept()
        held.append(conn)
        log.write("probe\n")
