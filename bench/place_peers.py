#!/usr/bin/env python3
"""Peers that hold or cycle the daemon's connection places, and root's slow
reader of a large reply, for run_descriptor_limit.sh and run_fair_shares.sh.

  place_peers.py idle SOCKET COUNT SECONDS
      Keeps COUNT connections open that send nothing: one the daemon closes
      (answered 503 or not) is opened again at once, and so is a connect that
      the full backlog refused (EAGAIN: the connects do not wait). Prints how
      many it opened, how many the daemon closed and how many connects the
      backlog refused, also when ended by SIGTERM.
  place_peers.py stall SOCKET COUNT SECONDS
      As idle, but each connection sends "G" at once and then nothing.
  place_peers.py drip SOCKET COUNT SECONDS PERIOD
      As idle, but each connection sends "G" at once and then the next byte
      of a request head every PERIOD seconds: the head is long enough never
      to end within a run.
  place_peers.py cycle SOCKET COUNT SECONDS PERIOD
      Opens COUNT connections that send nothing, closes them all after PERIOD
      seconds and opens them again, so that none stays open longer.
  place_peers.py upload SOCKET SECRET BYTES SECONDS
      Posts a body of metrics of about BYTES bytes to /log_metrics, sent in
      equal parts spread over SECONDS, and prints the reply's status (0 when
      none came) and how long the post took.
  place_peers.py slowread SOCKET REQUEST_FILE RATE SECONDS
      Sends the file's bytes, reads the reply at RATE bytes a second for at
      most SECONDS, and prints the bytes received, the status, whether the
      body is whole (its Content-Length) and valid JSON, and the time taken.

Only the Unix-domain socket given is used, and each run ends after SECONDS.
"""
import errno
import json
import select
import signal
import socket
import sys
import time

# What a dripping peer sends, a byte at a time.
DRIP_HEAD = b"GET /log_metrics HTTP/1.1\r\nHost: localhost\r\nX-Drip: " + b"a" * 65536


def connect(path):
    """A non-blocking connection, or None while the backlog is full."""
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.setblocking(False)
    try:
        peer.connect(path)
    except BlockingIOError:
        peer.close()
        return None
    except OSError as error:
        peer.close()
        if error.errno in (errno.EAGAIN, errno.ECONNREFUSED):
            return None
        raise
    return peer


def hold(mode, path, count, seconds, period=None):
    """Keeps COUNT peers of the mode (idle, stall, drip) open, reopening."""
    first = 0 if mode == "idle" else 1
    end = time.monotonic() + seconds
    poller = select.poll()
    # fd -> [socket, bytes of DRIP_HEAD sent, when the next is due]
    peers = {}
    opened = closed = refused = 0

    def close(fd):
        nonlocal closed
        poller.unregister(fd)
        peers.pop(fd)[0].close()
        closed += 1

    def send_next(fd, now):
        peer = peers[fd]
        try:
            peer[0].send(DRIP_HEAD[peer[1]:peer[1] + 1])
        except OSError:
            close(fd)
            return
        peer[1] += 1
        peer[2] = now + period if period else end

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while time.monotonic() < end:
            while len(peers) < count:
                peer = connect(path)
                if peer is None:
                    refused += 1
                    break
                peers[peer.fileno()] = [peer, 0, end]
                poller.register(peer, select.POLLIN | select.POLLRDHUP)
                opened += 1
                if first:
                    send_next(peer.fileno(), time.monotonic())
            now = time.monotonic()
            due = min((p[2] for p in peers.values()), default=end)
            wait = 0.005 if len(peers) < count else max(0.0, min(due, end) - now)
            for fd, _ in poller.poll(wait * 1000):
                if fd in peers:
                    close(fd)
            if period:
                now = time.monotonic()
                for fd in [fd for fd, p in peers.items() if p[2] <= now]:
                    send_next(fd, now)
    finally:
        print(f"{mode}: opened {opened}, closed by the daemon {closed}, refused connects {refused},"
              f" open at the end {len(peers)}", flush=True)


def cycle(path, count, seconds, period):
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        peers = [p for p in (connect(path) for _ in range(count)) if p is not None]
        time.sleep(period)
        for peer in peers:
            peer.close()
        rounds += 1
    print(f"cycle: {rounds} rounds of {count}")


def upload(path, secret, size, seconds):
    metric = {"scope": "upload", "type": "gauge", "unit": "", "ts": int(time.time()), "name": "n", "value": 1.5}
    one = json.dumps(metric)
    body = ("[" + ",".join([one] * (size // (len(one) + 1))) + "]").encode()
    head = (f"POST /log_metrics HTTP/1.1\r\nHost: localhost\r\nX-VX-Monitor-Shared-Secret: {secret}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    start = time.monotonic()
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(30)
    peer.connect(path)
    peer.sendall(head)
    parts = 40
    step = (len(body) + parts - 1) // parts
    reply = b""
    try:
        for i in range(parts):
            peer.sendall(body[i * step:(i + 1) * step])
            time.sleep(seconds / parts)
        while True:
            data = peer.recv(4096)
            if not data:
                break
            reply += data
    except OSError:
        # Refused in the middle: what came is read.
        try:
            reply += peer.recv(4096)
        except OSError:
            pass
    status = int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0
    print(f"upload: {len(body)} bytes, status {status}, {time.monotonic() - start:.2f} s")


def slowread(path, request_file, rate, seconds):
    with open(request_file, "rb") as file:
        request = file.read()
    start = time.monotonic()
    end = start + seconds
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(seconds)
    reply = b""
    try:
        peer.connect(path)
        peer.sendall(request)
        # Pieces of a tenth of a second's worth, each read no sooner than the
        # rate allows.
        piece = max(1, int(rate / 10))
        while time.monotonic() < end:
            time.sleep(max(0.0, start + len(reply) / rate - time.monotonic()))
            peer.settimeout(max(0.001, end - time.monotonic()))
            data = peer.recv(piece)
            if not data:
                break
            reply += data
    except OSError as error:
        print(f"slowread: {error}", file=sys.stderr)
    took = time.monotonic() - start
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0
    length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    length = length[0] if length else "?"
    whole = "whole" if length == len(body) else f"cut ({len(body)} of {length})"
    try:
        json.loads(body)
        valid = "valid JSON"
    except ValueError:
        valid = "invalid JSON"
    print(f"slowread: {len(reply)} bytes, status {status}, {whole}, {valid}, {took:.2f} s")


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode in ("idle", "stall"):
        hold(mode, path, int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "drip":
        hold(mode, path, int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "slowread":
        slowread(path, sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "cycle":
        cycle(path, int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "upload":
        upload(path, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
