#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A far end that sends back every byte it reads, as a loopback plug does:
on a new pseudo-terminal ("pty") or behind a TCP port on 127.0.0.1 ("tcp",
for socket://). Prints the device or the URL on its first line and runs
until it is ended."""
import os, pty, select, socket, sys, tty

def echo_pty():
    master, slave = pty.openpty()
    tty.setraw(slave)
    print(" on %s" % os.ttyname(slave), flush=True)
    while True:
        select.select([master], [], [])
        try:
            data = os.read(master, 4096)
        except OSError:  # the slave side is closed between opens
            select.select([], [], [], 0.01)
            continue
        os.write(master, data)

def echo_tcp():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print(" on socket://127.0.0.1:%d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                conn.sendall(data)

(echo_pty if sys.argv[1] == "pty" else echo_tcp)()
