#!/usr/bin/env python3
"""Independent encoder of negotiation records, for the byte-exact checks of
the transfer library's codec.

  golden_tlv.py cases            one line per fixed case: "<name> <hex>"
  golden_tlv.py proposal JSON    format-0 bytes (hex) of a default client proposal
  golden_tlv.py offer JSON       format-0 bytes (hex) of a default server offer
  golden_tlv.py pair JSON        both, one line each

JSON carries the fields that are random or host-dependent (uuid, os, key,
seed_send, seed_recv, local address) and the options the test set.
"""
import base64
import ipaddress
import json
import struct
import sys

ALL_ONES = 0xFFFFFFFFFFFFFFFF


def entry(tag, value):
    if tag < 128 and len(value) < 254:
        return bytes([tag, len(value) + 2]) + value
    return bytes([0x80 | (tag >> 8), tag & 0xFF]) + struct.pack(">H", len(value) + 4) + value


def u8(tag, v):
    return entry(tag, struct.pack(">B", v))


def u16(tag, v):
    return entry(tag, struct.pack(">H", v))


def u32(tag, v):
    return entry(tag, struct.pack(">I", v))


def u64(tag, v):
    return entry(tag, struct.pack(">Q", v))


def text(tag, s):
    return entry(tag, s.encode() + b"\0")


def addr(tag, kind, a, port=0):
    if kind == "ipv4":
        return entry(tag, b"\x01" + struct.pack(">H", port) + ipaddress.IPv4Address(a).packed)
    if kind == "ipv6":
        return entry(tag, b"\x02" + struct.pack(">H", port) + ipaddress.IPv6Address(a).packed)
    return entry(tag, b"\x03" + a.encode() + b"\0")


VERSION = u32(1, 0x000200BF)


def fmt0(entries):
    return bytes([2, 0]) + struct.pack(">H", len(entries) + 4) + entries


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")


def fmt1(entries):
    body = b64url(entries)
    hdr = bytes([2, 0]) + struct.pack(">I", len(body) + 8)
    return b64url(hdr) + body + b"\0"


def cases():
    out = []
    out.append(("empty_fmt0", fmt0(VERSION)))
    out.append(("empty_fmt1", fmt1(VERSION)))
    # Each value type in its short form, then forced into the long form
    # (a tag of 128 or more, or a value of 254 bytes or more).
    out.append(("u8_short", u8(10, 3)))
    out.append(("u8_long", u8(144, 1)))
    out.append(("u16_short", u16(32, 4)))
    out.append(("u16_long", u16(145, 0xBEEF)))
    out.append(("u32_short", u32(11, 1492)))
    out.append(("u32_long", u32(147, 0x01020304)))
    out.append(("u64_short", u64(17, 10_000_000_000)))
    out.append(("u64_long", u64(146, 50_000_000)))
    out.append(("str_short", text(46, "1.0.0.434")))
    out.append(("str_long", text(45, "x" * 300)))
    out.append(("bytes_short", entry(15, bytes([1, 2, 3, 4, 5]))))
    out.append(("bytes_long", entry(36, bytes(range(256)) + bytes(44))))
    out.append(("addr_ipv4", addr(50, "ipv4", "192.0.2.7", 33001)))
    out.append(("addr_ipv6", addr(153, "ipv6", "2001:db8::42", 443)))
    out.append(("addr_local", addr(51, "local", "/tmp/quib.sock")))
    return out


def direction(tx, p, caps, with_target):
    base = 16 if tx else 96
    # TX and RX tags differ by 80 except the late ones.
    module, pred, tqm = (32, 187, 189) if tx else (125, 188, 190)
    cap_prio = 63 if tx else 127
    tcp_fair = 62 if tx else 126
    b = u8(base, p["policy"])
    if with_target:
        b += u64(base + 1, p["target"])
    b += u32(base + 6, p["tperc"])
    b += u64(base + 2, p["min"])
    b += u32(base + 7, p["mperc"])
    b += u8(tcp_fair, p["tcp_fair"])
    b += u16(base + 8, p["qweight"])
    b += u32(base + 14, p["aggr"])
    b += u32(base + 9, p["priority"])
    b += u16(module, p["module"])
    b += u8(pred, p["predictor"])
    b += u8(tqm, p["tqm"])
    b += u8(base + 3, caps["policy"])
    b += u32(cap_prio, caps["priority"])
    b += u64(base + 4, caps["target"])
    b += u64(base + 5, caps["min"])
    return b


def vlinks():
    # Nothing configured: disabled links of 50 Mbit/s with the default queue.
    return (u8(144, 0) + u16(145, 0) + u64(146, 50_000_000) + u32(149, 500) + u32(150, 1000)
            + u32(147, 100) + u32(148, 0) + u8(120, 0) + u16(121, 0) + u64(122, 50_000_000)
            + u8(31, 1))


def identity(a):
    return text(46, "1.0.0.434") + u32(64, 0x00040000) + text(45, a["os"]) + text(2, a["uuid"])


def security(a, send, recv):
    return (u32(33, a["cipher"]) + entry(36, bytes.fromhex(a["key"])) + u32(37, send)
            + u32(38, recv))


def proposal(a):
    # Client with defaults: fair policy, laq module with predictor fd31, the
    # configuration's target queue mode (0); its caps impose nothing.
    target = a.get("target", 5_000_000_000)
    p = dict(policy=1, target=target, tperc=0, min=0, mperc=0, tcp_fair=0, qweight=0, aggr=0,
             priority=2, module=4, predictor=3, tqm=0)
    caps = dict(policy=0, priority=0, target=ALL_ONES, min=ALL_ONES)
    b = VERSION + identity(a)
    if "dgram" in a:
        b += u32(11, a["dgram"])
    b += security(a, a["seed_send"], a["seed_recv"])
    b += entry(15, bytes(5))
    with_target = "target" in a
    b += direction(True, p, caps, with_target) + direction(False, p, caps, with_target)
    return b + vlinks()


def offer(a):
    # Server with defaults answering a default proposal: 5 Gbit/s both ways
    # (or the client's wish), fair, laq with the client's predictor fd31,
    # target queue mode 1, no caps.
    b = VERSION + identity(a)
    if "dgram" in a:
        b += u32(11, a["dgram"])
    kind = "ipv6" if ":" in a["local"] else "ipv4"
    b += addr(50, kind, a["local"], a["port"])
    # The server's seeds are the client's, exchanged.
    b += security(a, a["seed_recv"], a["seed_send"])
    caps = dict(policy=0, priority=0, target=ALL_ONES, min=ALL_ONES)
    for tx in (True, False):
        want = a.get("client_rx_target" if tx else "client_tx_target", 5_000_000_000)
        p = dict(policy=1, target=want, tperc=0, min=0, mperc=0, tcp_fair=0, qweight=0, aggr=0,
                 priority=2, module=4, predictor=3, tqm=1)
        b += direction(tx, p, caps, True)
    return b + vlinks()


def main():
    if sys.argv[1] == "cases":
        for name, b in cases():
            print(name, b.hex())
    elif sys.argv[1] == "proposal":
        print(fmt0(proposal(json.loads(sys.argv[2]))).hex())
    elif sys.argv[1] == "offer":
        print(fmt0(offer(json.loads(sys.argv[2]))).hex())
    elif sys.argv[1] == "pair":
        a = json.loads(sys.argv[2])
        print(fmt0(proposal(a)).hex())
        print(fmt0(offer(a)).hex())


if __name__ == "__main__":
    main()
