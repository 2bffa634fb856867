#!/usr/bin/env python3
"""Peers that hold or cycle the daemon's connection places, for
run_descriptor_limit.sh.

  place_peers.py idle SOCKET COUNT SECONDS
      Keeps COUNT connections open that send nothing: one the daemon closes
      (answered 503 or not) is opened again at once, and so is a connect that
      the full backlog refused. Prints how many it opened and how many the
      daemon closed.
  place_peers.py cycle SOCKET COUNT SECONDS PERIOD
      Opens COUNT connections that send nothing, closes them all after PERIOD
      seconds and opens them again, so that none stays open longer.
  place_peers.py upload SOCKET SECRET BYTES SECONDS
      Posts a body of metrics of about BYTES bytes to /log_metrics, sent in
      equal parts spread over SECONDS, and prints the reply's status (0 when
      none came) and how long the post took.

Only the Unix-domain socket given is used, and each run ends after SECONDS.
"""
import errno
import json
import select
import socket
import sys
import time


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


def idle(path, count, seconds):
    end = time.monotonic() + seconds
    poller = select.poll()
    peers = {}
    opened = closed = 0
    while time.monotonic() < end:
        while len(peers) < count:
            peer = connect(path)
            if peer is None:
                break
            peers[peer.fileno()] = peer
            poller.register(peer, select.POLLIN | select.POLLRDHUP)
            opened += 1
        for fd, _ in poller.poll(5 if len(peers) < count else 100):
            poller.unregister(fd)
            peers.pop(fd).close()
            closed += 1
    print(f"idle: opened {opened}, closed by the daemon {closed}, open at the end {len(peers)}")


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


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "idle":
        idle(path, int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "cycle":
        cycle(path, int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "upload":
        upload(path, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
