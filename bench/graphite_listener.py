#!/usr/bin/env python3
"""A stand-in Graphite server for the benchmarks: accepts plaintext
connections on 127.0.0.1, counts the lines that arrive, and keeps a small
stats file up to date ("lines connections first_line_epoch last_line_epoch
malformed"). It reads only; it ends by itself after --max-seconds, or at
SIGTERM or SIGINT, and writes the stats file a last time."""

import argparse
import os
import selectors
import signal
import socket
import time


def write_stats(path, stats):
    temporary = path + ".tmp"
    with open(temporary, "w") as stats_file:
        stats_file.write(
            "%d %d %.6f %.6f %d\n"
            % (stats["lines"], stats["connections"], stats["first"], stats["last"],
               stats["malformed"]))
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--stats", required=True, help="file that receives the counts")
    parser.add_argument("--max-seconds", type=float, default=1800.0)
    args = parser.parse_args()

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(64)
    server.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(server, selectors.EVENT_READ)

    # Per connection: the bytes after its last line feed. A line is counted
    # when its line feed arrives; a well-formed one has three fields.
    partial = {}
    stats = {"lines": 0, "connections": 0, "first": 0.0, "last": 0.0, "malformed": 0}
    started = time.monotonic()
    last_written = 0.0
    write_stats(args.stats, stats)
    while not stopping and time.monotonic() - started < args.max_seconds:
        for key, _ in selector.select(timeout=0.1):
            if key.fileobj is server:
                try:
                    connection, _ = server.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                connection.setblocking(False)
                selector.register(connection, selectors.EVENT_READ)
                partial[connection] = b""
                stats["connections"] += 1
                continue
            connection = key.fileobj
            try:
                data = connection.recv(1 << 20)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(connection)
                connection.close()
                if partial.pop(connection):
                    stats["malformed"] += 1
                continue
            text = partial[connection] + data
            cut = text.rfind(b"\n")
            if cut < 0:
                partial[connection] = text
                continue
            complete, partial[connection] = text[:cut], text[cut + 1:]
            lines = complete.count(b"\n") + 1
            now = time.time()
            if stats["lines"] == 0:
                stats["first"] = now
            stats["lines"] += lines
            stats["last"] = now
            # Spot check: the last line of each chunk is "path value time".
            if len(complete[complete.rfind(b"\n") + 1:].split(b" ")) != 3:
                stats["malformed"] += 1
        if time.monotonic() - last_written >= 0.2:
            write_stats(args.stats, stats)
            last_written = time.monotonic()
    write_stats(args.stats, stats)


if __name__ == "__main__":
    main()
