#!/usr/bin/env python3
"""Load for run-tunnel-scale: an echo server and the client patterns that
measure a tunnel at scale. Every mode is bounded in time and prints one
line of results ("key=value ...") on stdout.

  echo PORT                          TCP echo server until killed
  open PORT N GO_FILE                N concurrent connections, each echoes 1 byte;
                                     prints the open time, holds them until GO_FILE
                                     exists, then closes them
  short PORT N P                     N short connections (100-byte echo), P at a time
  bulk PORT N BYTES                  N concurrent connections, each echoes BYTES
                                     byte-exact
  stall PORT N GO_FILE SECONDS LIMIT N connections echo 1 byte (open), wait for
                                     GO_FILE (the far gateway is killed), write at
                                     full speed for SECONDS, then wait up to LIMIT s
                                     for the tunnel to end them
  hostile HOST PORT N                N unsolicited datagrams (DTLS record type and
                                     a control type, alternately)
"""
import asyncio
import os
import resource
import socket
import sys
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def echo_server(port):
    async def handle(r, w):
        try:
            while True:
                b = await r.read(65536)
                if not b:
                    break
                w.write(b)
                await w.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            w.close()

    srv = await asyncio.start_server(handle, "127.0.0.1", port, backlog=65535, limit=1 << 20)
    async with srv:
        await srv.serve_forever()


async def connect_echo(port, deadline, times=None):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), deadline)
    t1 = time.monotonic()
    w.write(b"x")
    await w.drain()
    got = await asyncio.wait_for(r.readexactly(1), deadline)
    if got != b"x":
        raise ValueError("bad echo")
    if times is not None:
        times.append((t1 - t0, time.monotonic() - t0))
    return r, w


def quantiles(xs, qs):
    xs = sorted(xs)
    return [xs[min(len(xs) - 1, int(len(xs) * q))] * 1000 if xs else float("nan") for q in qs]


async def wait_file(path, limit):
    end = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < end:
        await asyncio.sleep(0.1)


async def open_many(port, n, go_file):
    t0 = time.monotonic()
    times = []
    res = await asyncio.gather(*(connect_echo(port, 60, times) for _ in range(n)), return_exceptions=True)
    secs = time.monotonic() - t0
    ok = [x for x in res if not isinstance(x, BaseException)]
    # Each connection's TCP connect and its first echo, from its own start:
    # a step in these (a SYN or a handshake datagram resent) shows as a jump
    # between the quantiles.
    conn = quantiles([c for c, _ in times], (0.5, 0.9, 0.99, 1.0))
    echo = quantiles([e for _, e in times], (0.5, 0.9, 0.99, 1.0))
    print(f"open_s={secs:.2f} opened={len(ok)} failed={n - len(ok)} "
          f"connect_ms_p50/p90/p99/max={'/'.join(f'{x:.0f}' for x in conn)} "
          f"echo_ms_p50/p90/p99/max={'/'.join(f'{x:.0f}' for x in echo)}", flush=True)
    await wait_file(go_file, 600)
    for _, w in ok:
        w.close()
    await asyncio.sleep(0.5)


async def short(port, n, par):
    lat = []
    fails = 0
    payload = bytes(range(100))
    todo = iter(range(n))

    async def worker():
        nonlocal fails
        for _ in todo:
            t = time.monotonic()
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
                w.write(payload)
                await w.drain()
                got = await asyncio.wait_for(r.readexactly(100), 30)
                w.close()
                if got != payload:
                    fails += 1
                    continue
                lat.append(time.monotonic() - t)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                fails += 1

    t0 = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(par)))
    secs = time.monotonic() - t0
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float("nan")
    p50 = lat[len(lat) // 2] * 1000 if lat else float("nan")
    print(f"conn_per_s={len(lat) / secs:.0f} p50_ms={p50:.1f} p99_ms={p99:.1f} ok={len(lat)} failed={fails}")


def pattern(i, size):
    seed = (i * 2654435761) & 0xFFFFFFFF
    block = bytes((seed + k * 7) & 0xFF for k in range(4096))
    return (block * (size // 4096 + 1))[:size]


async def bulk(port, n, size):
    async def one(i):
        data = pattern(i, size)
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 120)
        try:
            async def send():
                for off in range(0, size, 16384):
                    w.write(data[off:off + 16384])
                    await w.drain()
            sender = asyncio.ensure_future(send())
            try:
                got = await asyncio.wait_for(r.readexactly(size), 300)
            finally:
                if not sender.done():
                    sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)
            return got == data
        finally:
            w.close()

    t0 = time.monotonic()
    res = await asyncio.gather(*(one(i) for i in range(n)), return_exceptions=True)
    secs = time.monotonic() - t0
    exact = sum(1 for x in res if x is True)
    errs = {}
    for x in res:
        if isinstance(x, BaseException):
            errs[type(x).__name__] = errs.get(type(x).__name__, 0) + 1
    print(f"sessions={n} byte_exact={exact} seconds={secs:.1f} errors={errs or 0}")


async def stall(port, n, go_file, seconds, limit):
    conns = await asyncio.gather(*(connect_echo(port, 60) for _ in range(n)))
    print("opened", flush=True)
    await wait_file(go_file, 120)
    socks = [w.get_extra_info("socket").dup() for _, w in conns]
    for _, w in conns:
        w.transport.pause_reading()
    chunk = b"s" * 65536
    sent = [0] * n
    for s in socks:
        s.setblocking(False)
    t0 = time.monotonic()
    last_progress = t0
    mark = None  # bytes accepted when 5 s were left
    while time.monotonic() - t0 < seconds:
        if mark is None and time.monotonic() - t0 >= seconds - 5:
            mark = sum(sent)
        moved = False
        for i, s in enumerate(socks):
            try:
                k = s.send(chunk)
                sent[i] += k
                moved = moved or k > 0
            except BlockingIOError:
                pass
            except OSError:
                pass
        if moved:
            last_progress = time.monotonic()
        else:
            await asyncio.sleep(0.01)
    blocked_s = time.monotonic() - last_progress
    mib = [x / 1048576 for x in sent]
    print(f"accepted_mib_per_client_max={max(mib):.1f} min={min(mib):.1f} "
          f"writes_blocked_for_s={blocked_s:.1f} "
          f"accepted_in_last_5s_mib={(sum(sent) - (mark or 0)) / 1048576:.1f}", flush=True)
    # The tunnel ends them (inactivity timeout): EOF or reset on each.
    ended = [None] * n
    while time.monotonic() - t0 < seconds + limit and None in ended:
        for i, s in enumerate(socks):
            if ended[i] is not None:
                continue
            try:
                if s.recv(65536) == b"":
                    ended[i] = time.monotonic() - t0
            except BlockingIOError:
                pass
            except OSError:
                ended[i] = time.monotonic() - t0
        await asyncio.sleep(0.2)
    done = [x for x in ended if x is not None]
    print(f"ended={len(done)}/{n} ended_after_s={max(done) if done else float('nan'):.0f}")
    for s in socks:
        s.close()
    for _, w in conns:
        w.close()


def hostile(host, port, n):
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
    dtls = bytes([0x16, 0xFE, 0xFD]) + bytes(37)
    ctrl = bytes([ord("S"), 0]) + bytes(30)
    t0 = time.monotonic()
    for i in range(n):
        try:
            socks[i % 4].sendto(dtls if i % 2 == 0 else ctrl, (host, port))
        except OSError:
            time.sleep(0.001)
        if i % 5000 == 4999:
            time.sleep(0.005)  # let the receiver keep up: count, not drop
    print(f"sent={n} seconds={time.monotonic() - t0:.1f}")


def main():
    raise_nofile()
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "echo":
        asyncio.run(echo_server(int(args[0])))
    elif mode == "open":
        asyncio.run(open_many(int(args[0]), int(args[1]), args[2]))
    elif mode == "short":
        asyncio.run(short(int(args[0]), int(args[1]), int(args[2])))
    elif mode == "bulk":
        asyncio.run(bulk(int(args[0]), int(args[1]), int(args[2])))
    elif mode == "stall":
        asyncio.run(stall(int(args[0]), int(args[1]), args[2], float(args[3]), float(args[4])))
    elif mode == "hostile":
        hostile(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
