#!/usr/bin/env python3
"""Two pseudo-terminals joined like a null-modem cable, linked as COM ports of a
wine prefix: bytes written to one port are read from the other.

    null_modem.py DOSDEVICES NAME_A NAME_B

Prints "ready" once both links exist; runs until its standard input closes."""
import os
import select
import sys
import tty


def main():
    dosdevices, names = sys.argv[1], sys.argv[2:4]
    masters = []
    slaves = []  # held open, so a master never sees its port as gone between two opens
    for name in names:
        master, slave = os.openpty()
        tty.setraw(slave)
        link = os.path.join(dosdevices, name.lower())
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
        masters.append(master)
        slaves.append(slave)
    print("ready", flush=True)
    peer = {masters[0]: masters[1], masters[1]: masters[0]}
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select(masters + [stdin], [], [])
        if stdin in ready and not os.read(stdin, 1024):
            return
        for master in masters:
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    continue
                view = memoryview(data)
                while view:
                    view = view[os.write(peer[master], view):]


if __name__ == "__main__":
    main()
