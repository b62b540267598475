#!/usr/bin/env python3
"""Checks the link relay on its own: round-trip time and aggregate throughput of N connections
through it, from a local byte source, and the relay's CPU time per GiB relayed.

  bench/relay_check.py RELAY_BINARY [--delay-ms 15] [--rate 60] [--conns 10] [--mib 100]

Prints the measured round trip (first request on a new connection, which pays the modelled
handshake, and the median of later ones), the aggregate rate of --conns connections each fetching
--mib MiB at once, and the relay's CPU seconds (user + system) for the run."""
import argparse
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

MIB = 1 << 20


def source(port_queue):
    """Serves each connection: a request line "N\\n" is answered with N bytes; "p" with "p"."""
    block = os.urandom(MIB)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)
    port_queue.put(srv.getsockname()[1])

    def serve(conn):
        with conn:
            f = conn.makefile("rb")
            for line in f:
                line = line.strip()
                if line == b"p":
                    conn.sendall(b"p")
                    continue
                left = int(line)
                view = memoryview(block)
                while left > 0:
                    n = min(left, MIB)
                    conn.sendall(view[:n])
                    left -= n

    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("relay")
    p.add_argument("--delay-ms", type=float, default=15)
    p.add_argument("--rate", type=float, default=60, help="MiB/s downstream, 0: no cap")
    p.add_argument("--conns", type=int, default=10)
    p.add_argument("--mib", type=int, default=100, help="MiB per connection")
    a = p.parse_args()

    q = multiprocessing.Queue()
    src = multiprocessing.Process(target=source, args=(q,), daemon=True)
    src.start()
    src_port = q.get()
    relay = subprocess.Popen([a.relay, "--target", "127.0.0.1:%d" % src_port, "--delay-ms", str(a.delay_ms),
                              "--rate", str(a.rate)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = int(relay.stdout.readline())
    try:
        # Round trips on one connection.
        t0 = time.monotonic()
        c = socket.create_connection(("127.0.0.1", port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rtts = []
        for _ in range(21):
            t = time.monotonic()
            c.sendall(b"p\n")
            assert c.recv(1) == b"p"
            rtts.append(time.monotonic() - t)
            if len(rtts) == 1:
                first = time.monotonic() - t0  # connect included
        c.close()

        # Aggregate throughput.
        want = a.mib * MIB
        got = [0] * a.conns
        start = threading.Barrier(a.conns + 1)

        def fetch(i):
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * MIB)
            buf = bytearray(MIB)
            start.wait()
            s.sendall(b"%d\n" % want)
            while got[i] < want:
                n = s.recv_into(buf)
                if not n:
                    break
                got[i] += n
            s.close()

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(a.conns)]
        for t in threads:
            t.start()
        cpu0 = cpu_seconds(relay.pid)
        start.wait()
        t = time.monotonic()
        for th in threads:
            th.join()
        wall = time.monotonic() - t
        cpu = cpu_seconds(relay.pid) - cpu0
        total = sum(got)
        if total != want * a.conns:
            sys.exit("relay_check: fetched %d bytes instead of %d" % (total, want * a.conns))
    finally:
        relay.terminate()
        _, err = relay.communicate()
    stats = dict(l.split() for l in err.splitlines() if len(l.split()) == 2)
    down = int(stats["down_bytes"])
    print("link: %.1f ms each way, %s" % (a.delay_ms, "%g MiB/s shared" % a.rate if a.rate else "no cap"))
    print("round trip: first request on a new connection %.1f ms, then median %.1f ms"
          % (first * 1000, statistics.median(rtts[1:]) * 1000))
    print("%d connections x %d MiB: %.2f s, %.1f MiB/s aggregate; relay counted %d MiB down; "
          "relay CPU %.2f s (%.0f%% of one core, %.2f s per GiB)"
          % (a.conns, a.mib, wall, total / MIB / wall, down // MIB, cpu, 100 * cpu / wall, cpu / (total / (1 << 30))))


if __name__ == "__main__":
    main()
