"""One browser's worth of the station page's event stream, for the benchmarks: reads /events
until the server ends it (or with --stall, connects and never reads), and prints, as JSON, how
many run events arrived and the delay from each progress event's own time to its arrival here.
    sse_reader.py PORT [--stall SECONDS]"""
import calendar
import json
import socket
import sys
import time
from datetime import datetime

port = int(sys.argv[1])
sock = socket.create_connection(("127.0.0.1", port))
if len(sys.argv) > 3 and sys.argv[2] == "--stall":
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    time.sleep(float(sys.argv[3]))  # the client that never reads: nothing to wait for
    sys.exit(0)
sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
buffer = b""
delays = []
events = 0
kind = None
while True:
    chunk = sock.recv(65536)
    if not chunk:
        break
    buffer += chunk
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        line = line.rstrip(b"\r")
        if line.startswith(b"event: "):
            kind = line[7:]
        elif line.startswith(b"data: ") and kind == b"run":
            now = time.time()
            events += 1
            event = json.loads(line[6:])
            if event.get("event") == "progress":
                at = datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
                sent = calendar.timegm(at.timetuple()) + at.microsecond / 1e6
                delays.append(now - sent)
delays.sort()


def pick(q):
    return delays[min(len(delays) - 1, int(q * len(delays)))] * 1000 if delays else None


print(json.dumps({"events": events, "progress": len(delays), "median_ms": pick(0.5), "p99_ms": pick(0.99)}))
