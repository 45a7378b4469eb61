"""A slow link: a TCP proxy on 127.0.0.1 for clients at the far end of it.

    python3 tests/sio/throttle.py TARGET_PORT BYTES_PER_SECOND [RECEIVE_BUFFER]

Prints "port N" once it listens. What a client sends passes at once; what the server sends
crosses at BYTES_PER_SECOND, shared by all connections, read from the server through a
receive buffer of RECEIVE_BUFFER bytes (16 KiB unless given), so that what waits stays in the
server's kernel, as it does for a client behind a slow link. A line on standard input with a
number sets the rate from the next piece on, and is answered "rate N" once it is in force.
Runs until it is killed.
"""

import socket
import sys
import threading
import time

PIECE = 2048  # bytes read from the server at a time: the link passes them in small steps


class Link:
    """The rate shared by every connection: each piece takes its turn after those before."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def set_rate(self, rate):
        with self.lock:
            self.rate = rate
            # What was booked at the old rate is not waited for.
            self.free_at = min(self.free_at, time.monotonic())

    def cross(self, size):
        with self.lock:
            start = max(time.monotonic(), self.free_at)
            self.free_at = start + size / self.rate
            until = self.free_at
        delay = until - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def shut(sock, how):
    try:
        sock.shutdown(how)
    except OSError:
        pass


def pump(source, sink, link=None):
    try:
        while True:
            data = source.recv(PIECE if link else 65536)
            if not data:
                break
            if link:
                link.cross(len(data))
            sink.sendall(data)
    except OSError:
        pass
    shut(sink, socket.SHUT_WR)
    shut(source, socket.SHUT_RD)


def serve(client, target, link, receive_buffer):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before connecting: the window announced to the server is taken from it.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    try:
        server.connect(("127.0.0.1", target))
    except OSError:
        client.close()
        server.close()
        return
    up = threading.Thread(target=pump, args=(client, server), daemon=True)
    up.start()
    pump(server, client, link)
    up.join()
    client.close()
    server.close()


def steer(link):
    for line in sys.stdin:
        if line.strip():
            link.set_rate(float(line))
            print(f"rate {line.strip()}", flush=True)


def main():
    target = int(sys.argv[1])
    link = Link(float(sys.argv[2]))
    receive_buffer = int(sys.argv[3]) if len(sys.argv) > 3 else 16 * 1024
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"port {listener.getsockname()[1]}", flush=True)
    threading.Thread(target=steer, args=(link,), daemon=True).start()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, target, link, receive_buffer), daemon=True).start()


if __name__ == "__main__":
    main()
