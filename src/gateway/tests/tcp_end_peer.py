#!/usr/bin/env python3
"""A TCP peer that ends its connection in a chosen way, for the tests of how
an end crosses a tunnel.

  serve PORT STEPS     listens on 127.0.0.1:PORT, prints "listening", takes
                       one connection and runs STEPS on it
  connect PORT STEPS   connects to 127.0.0.1:PORT and runs STEPS

STEPS is a comma-separated list of:
  send:N   sends N bytes of a pattern of its own (seeded by the role)
  shut     shuts the sending direction (end of stream, reading goes on)
  read     reads until the peer's end of stream or an error
  close    closes (an ordinary end)
  reset    closes with SO_LINGER on and 0 s (a reset)

Prints one line: "sent=N sent_sha256=H received=N received_sha256=H end=E",
E being "eof", "reset", another error's name, or "none" when nothing was
read to its end. Every socket call is bounded (60 s), so a stuck peer ends.
"""
import hashlib
import random
import socket
import struct
import sys

TIMEOUT = 60


def run(sock, steps, seed):
    sent = hashlib.sha256()
    received = hashlib.sha256()
    n_sent = n_received = 0
    end = "none"
    pattern = random.Random(seed)
    for step in steps.split(","):
        name, _, arg = step.partition(":")
        if name == "send":
            left = int(arg)
            while left:
                chunk = pattern.randbytes(min(left, 65536))
                sock.sendall(chunk)
                sent.update(chunk)
                n_sent += len(chunk)
                left -= len(chunk)
        elif name == "shut":
            sock.shutdown(socket.SHUT_WR)
        elif name == "read":
            try:
                while True:
                    data = sock.recv(262144)
                    if not data:
                        end = "eof"
                        break
                    received.update(data)
                    n_received += len(data)
            except ConnectionResetError:
                end = "reset"
            except OSError as e:
                end = type(e).__name__
        elif name == "close":
            sock.close()
        elif name == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        else:
            raise SystemExit(f"unknown step {step!r}")
    sock.close()
    print(f"sent={n_sent} sent_sha256={sent.hexdigest()} received={n_received} "
          f"received_sha256={received.hexdigest()} end={end}", flush=True)


def main():
    role, port, steps = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if role == "serve":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        print("listening", flush=True)
        sock, _ = listener.accept()
        listener.close()
        seed = 2
    elif role == "connect":
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        seed = 1
    else:
        raise SystemExit(f"unknown role {role!r}")
    sock.settimeout(TIMEOUT)
    run(sock, steps, seed)


if __name__ == "__main__":
    main()
