#!/usr/bin/env python3
"""Drives bench/churn.sh's loads against a relay and prints one line.

  churn.py resolver RELAY RATE SECS
      clients that take a fresh source port for every query, RATE a second:
      the share answered within 2 s, overall and in the worst 5-s window.
  churn.py flood|flood-silent|fresh-ports RELAY RATE SECS
      RATE datagrams a second, each from a source the relay has not seen:
      from a random 127/8 address and port, never read again (flood, as
      spoofed sources are; flood-silent, datagrams the target never
      answers), or from one address taking a fresh port for each
      (fresh-ports). Meanwhile 10 established clients ping once a
      second; clients that exchanged 3 datagrams at the start come back
      after 6, 15, 30 and 60 s idle (3 of each), and must find their
      sessions (the target tells each datagram the port it came from); and
      10 new clients a second send one query each.

  churn.py target ADDR
      the target: echoes what it reads with "|PORT" appended, PORT the
      source port it saw.
"""
import os
import random
import select
import socket
import sys
import multiprocessing
import time

ANSWER_WAIT = 2.0
NEW_A_SECOND = 10


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def target(at):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind(at)
    while True:
        data, peer = s.recvfrom(2048)
        if data == b"silent":
            continue
        try:
            s.sendto(data + b"|%d" % peer[1], peer)
        except OSError:
            pass


def resolver(relay, rate, secs):
    poller, pending = select.epoll(), {}
    total, i, start = int(rate * secs), 0, time.monotonic()
    windows = {}  # window -> [sent, answered]
    while i < total or pending:
        now = time.monotonic()
        while i < total and now >= start + i / rate:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # Ports below the local range, where the relay's take theirs.
            s.bind((f"127.1.{i // 20000 % 250}.2", 10000 + i % 20000))
            s.setblocking(False)
            s.sendto(b"q %d" % i, relay)
            w = int((now - start) // 5)
            windows.setdefault(w, [0, 0])[0] += 1
            poller.register(s.fileno(), select.EPOLLIN)
            pending[s.fileno()] = (s, now, w)
            i += 1
        for fd, _ in poller.poll(0.002):
            s, sent, w = pending.pop(fd)
            s.recv(64)
            windows[w][1] += 1
            poller.unregister(fd)
            s.close()
        now = time.monotonic()
        for fd, (s, sent, w) in list(pending.items()):
            if now - sent > ANSWER_WAIT:
                poller.unregister(fd)
                s.close()
                del pending[fd]
    shares = [100 * a / n for n, a in (windows[w] for w in sorted(windows)) if n]
    answered = sum(a for _, a in windows.values())
    print(f"answered={100 * answered / total:.2f}% worst_5s_window={min(shares):.1f}% "
          f"windows={' '.join(f'{x:.0f}' for x in shares)}")


class Client:
    """A client with a port of its own, that knows the upstream port."""

    def __init__(self, relay):
        self.relay = relay
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(ANSWER_WAIT)
        self.port = None

    def exchange(self, text):
        """The upstream port of an answered exchange, or None."""
        self.s.sendto(text, self.relay)
        deadline = time.monotonic() + ANSWER_WAIT
        while time.monotonic() < deadline:
            try:
                data = self.s.recv(2048)
            except socket.timeout:
                return None
            if data.startswith(text + b"|"):
                return int(data.rsplit(b"|", 1)[1])
        return None


def flooder(relay, rate, kind, count, stop):
    i, start = 0, time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if now < start + i / rate:
            time.sleep(min(0.001, start + i / rate - now))
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if kind != "fresh-ports":
                s.bind((f"127.{random.randint(2, 250)}.{random.randint(0, 255)}."
                        f"{random.randint(1, 254)}", random.randint(1024, 32000)))
            else:
                s.bind(("127.0.0.3", 0))
            s.sendto(b"silent" if kind == "flood-silent" else b"f", relay)
            i += 1
        except OSError:
            pass
        s.close()
        count.value = i


def flood(relay, rate, secs, kind):
    stop = multiprocessing.Event()
    count = multiprocessing.Value("q", 0, lock=False)
    established = [Client(relay) for _ in range(10)]
    ports = [c.exchange(b"hello") for c in established]
    idle = {d: [Client(relay) for _ in range(3)] for d in (6, 15, 30, 60)}
    for group in idle.values():
        for c in group:
            for k in range(3):
                c.port = c.exchange(b"start %d" % k)
    sender = multiprocessing.Process(target=flooder, args=(relay, rate, kind, count, stop))
    sender.start()
    start = time.monotonic()
    lost = moved = 0
    kept = {d: 0 for d in idle}
    fresh_sent = fresh_answered = 0
    tick = 0
    while time.monotonic() - start < secs:
        tick += 1
        for j, c in enumerate(established):
            got = c.exchange(b"ping %d" % tick)
            if got is None:
                lost += 1
            elif got != ports[j]:
                moved += 1
                ports[j] = got
        for d, group in idle.items():
            if d == tick:
                kept[d] = sum(1 for c in group if c.exchange(b"back") == c.port)
        fresh = [Client(relay) for _ in range(NEW_A_SECOND)]
        for k, c in enumerate(fresh):
            c.s.sendto(b"new %d %d" % (tick, k), relay)
        deadline = time.monotonic() + ANSWER_WAIT
        for c in fresh:
            fresh_sent += 1
            c.s.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                fresh_answered += c.s.recv(2048).startswith(b"new")
            except socket.timeout:
                pass
            c.s.close()
        time.sleep(max(0.0, start + tick - time.monotonic()))
    stop.set()
    sender.join()
    print(f"{kind}={count.value / secs:.0f}/s established_lost={lost} established_moved={moved} "
          + " ".join(f"idle{d}s_kept={kept[d]}/3" for d in idle)
          + f" new_answered={fresh_answered}/{fresh_sent}")


def main():
    mode = sys.argv[1]
    if mode == "target":
        target(addr(sys.argv[2]))
        return
    relay, rate, secs = addr(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    if mode == "resolver":
        resolver(relay, rate, secs)
    else:
        flood(relay, rate, secs, mode)


if __name__ == "__main__":
    main()
