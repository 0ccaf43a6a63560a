#!/usr/bin/env python3
"""Independent checks of the gateway's password digests.

  verify PASSWORD DIGEST   exit 0 when DIGEST ("$sha-512$<b64 hash>$<b64 salt>")
                           is SHA-512(PASSWORD || salt bytes)
  prompt GATEWAY PASSWORD  runs "GATEWAY digest" on a pseudo-terminal, types
                           PASSWORD at the prompt and checks that echo was off
                           while typing, was restored, and that the printed
                           digest verifies; prints the daemon's output
"""
import base64
import hashlib
import os
import pty
import re
import select
import sys
import termios
import time


def verify(password: bytes, digest: str) -> bool:
    m = re.fullmatch(r"\$sha-512\$([A-Za-z0-9+/=]{88})\$([A-Za-z0-9+/=]{24})", digest)
    if not m:
        return False
    expected = base64.b64decode(m.group(1), validate=True)
    salt = base64.b64decode(m.group(2), validate=True)
    return len(salt) == 16 and hashlib.sha512(password + salt).digest() == expected


def read_until(fd: int, needle: bytes, deadline: float) -> bytes:
    out = b""
    while needle not in out:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"timed out waiting for {needle!r}; got {out!r}")
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            raise SystemExit(f"output ended before {needle!r}; got {out!r}")
        out += chunk
    return out


def echo_on(fd: int) -> bool:
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def prompt(gateway: str, password: str) -> int:
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(gateway, [gateway, "digest"])
    deadline = time.monotonic() + 20
    out = read_until(fd, b"Enter the password: ", deadline)
    while echo_on(fd):
        if time.monotonic() > deadline:
            raise SystemExit("echo was never switched off")
        time.sleep(0.01)
    os.write(fd, password.encode() + b"\n")
    out += read_until(fd, b'"\r\n', deadline)
    restored = echo_on(fd)
    _, status = os.waitpid(pid, 0)
    text = out.decode().replace("\r\n", "\n")
    sys.stdout.write(text)
    if password in text:
        raise SystemExit("the password was echoed")
    if not restored:
        raise SystemExit("echo was not restored")
    m = re.search(r'password_digest = "([^"]*)"', text)
    if not m or not verify(password.encode(), m.group(1)):
        raise SystemExit("the printed digest does not verify")
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        sys.exit(0 if verify(sys.argv[2].encode(), sys.argv[3]) else 1)
    sys.exit(prompt(sys.argv[2], sys.argv[3]))
