#!/usr/bin/env python3
"""Writes N record lines as `upk flash --record` writes them, for the records benchmarks:
20 stations of 32 sockets, 4 update files, a month of starts, socket 7 failing more than the
others, run times of 17 to 22 s.

    bench/records_gen.py N FILE"""
import json
import random
import sys
import uuid


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(7)
    digests = ["%064x" % rng.getrandbits(256) for _ in range(4)]
    with open(path, "w") as out:
        for i in range(count):
            socket = i % 32
            failing = socket == 7
            outcome = "done" if rng.random() < (0.80 if failing else 0.97) else rng.choice(
                ["timeout", "defective", "port-error", "hw-incompatible"])
            day = 1 + i * 30 // count
            start = "2026-12-%02dT%02d:%02d:%02d.%03dZ" % (day, i // 3600 % 24, i // 60 % 60, i % 60, i % 1000)
            elapsed = round(17 + rng.random() * 5, 3)
            line = {
                "start": start, "end": start, "port": "/dev/ttyUSB%d" % socket, "file": "/srv/firmware/fw.upk",
                "sha256": digests[i // 7 % 4], "pages": 256, "page_size": 264, "hardware": "2.105.3",
                "software": "1.2.0.3", "waivers": {"hardware": False, "software": False}, "page_frames_sent": 256,
                "pages_requested_again": i % 3, "noise_bytes": 0, "bytes_in": 3072, "bytes_out": 69120,
                "elapsed": elapsed, "outcome": outcome, "exit_code": 0 if outcome == "done" else 1,
                "message": "Loading is successfully completed! Disconnect \npower supply of the instrument for "
                           "10-20 seconds,\nthen again switch on. Execute check of operation \nof the device."
                           if outcome == "done" else "Timeout: no answer from the instrument",
                "updater": "1.0.0", "serial": "FT%05d" % (i // 32 % 640), "vendor_id": "0403", "product_id": "6001",
                "location": "1-1.%d" % socket, "run_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                "station": "station-%02d" % (i // 32 % 20)}
            out.write(json.dumps(line, separators=(",", ":")) + "\n")


main()
