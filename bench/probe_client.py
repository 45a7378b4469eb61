#!/usr/bin/env python3
"""Small HTTP/1.1 clients for bench/server_probe.sh; each prints one JSON line.

  probe_client.py fresh HOST PORT PATH SECONDS   a new connection every 0.1 s, one request each
  probe_client.py slow HOST PORT COUNT SECONDS    COUNT clients sending a header a byte a second
  probe_client.py burst HOST PORT PATH COUNT      COUNT requests over 50 keep-alive connections
"""
import asyncio
import json
import socket
import sys
import time

TIMEOUT = 15.0


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def read_reply(sock):
    """Reads one reply that ends with the connection (Connection: close); returns the status."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data.startswith(b"HTTP/1."):
        raise OSError("no reply")
    return int(data.split(b" ", 2)[1])


def fresh(host, port, path, seconds):
    """A fresh client's latency: connect, one request, the whole reply."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    latencies, statuses, failures = [], {}, {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            with socket.create_connection((host, port), timeout=TIMEOUT) as sock:
                sock.settimeout(max(0.1, TIMEOUT - (time.monotonic() - start)))
                sock.sendall(request)
                status = read_reply(sock)
            latencies.append(time.monotonic() - start)
            statuses[status] = statuses.get(status, 0) + 1
        except OSError as error:
            kind = "timeout" if isinstance(error, TimeoutError) else type(error).__name__
            failures[kind] = failures.get(kind, 0) + 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    ms = lambda value: None if value is None else round(value * 1000, 1)
    return {"requests": len(latencies) + sum(failures.values()), "statuses": statuses, "failures": failures,
            "p50_ms": ms(percentile(latencies, 0.5)), "p99_ms": ms(percentile(latencies, 0.99)),
            "max_ms": ms(max(latencies) if latencies else None)}


def slow(host, port, count, seconds):
    """COUNT clients that each send a request header one byte a second and never finish it."""
    header = b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Slow: " + b"a" * 4096
    clients, refused = [], 0
    for _ in range(count):
        try:
            clients.append(socket.create_connection((host, port), timeout=TIMEOUT))
        except OSError:
            refused += 1
    for sock in clients:
        sock.setblocking(False)
    closed = set()
    for step in range(int(seconds)):
        for index, sock in enumerate(clients):
            if index in closed:
                continue
            try:
                sock.send(header[step:step + 1])
            except OSError:
                closed.add(index)
        time.sleep(1.0)
    for sock in clients:
        sock.close()
    return {"connected": len(clients), "refused": refused, "closed_by_server": len(closed)}


async def burst(host, port, path, count):
    """COUNT requests over 50 keep-alive connections."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    remaining = [count]
    statuses, failures = {}, [0]

    async def one_connection():
        reader = writer = None
        while remaining[0] > 0:
            remaining[0] -= 1
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection(host, port)
                writer.write(request)
                line = await asyncio.wait_for(reader.readline(), TIMEOUT)
                status = int(line.split(b" ", 2)[1])
                length, close = 0, False
                while True:
                    field = await reader.readline()
                    if field in (b"\r\n", b""):
                        break
                    name, _, value = field.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                    if name.strip().lower() == "connection" and value.strip().lower() == "close":
                        close = True
                await reader.readexactly(length)
                statuses[status] = statuses.get(status, 0) + 1
                if close:
                    writer.close()
                    writer = None
            except (OSError, ValueError, IndexError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                failures[0] += 1
                if writer is not None:
                    writer.close()
                writer = None
        if writer is not None:
            writer.close()

    await asyncio.gather(*(one_connection() for _ in range(50)))
    return {"requests": count, "statuses": statuses, "failures": failures[0]}


def main(argv):
    kind, host, port = argv[1], argv[2], int(argv[3])
    if kind == "fresh":
        result = fresh(host, port, argv[4], float(argv[5]))
    elif kind == "slow":
        result = slow(host, port, int(argv[4]), float(argv[5]))
    elif kind == "burst":
        result = asyncio.run(burst(host, port, argv[4], int(argv[5])))
    else:
        raise SystemExit(__doc__)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv)
