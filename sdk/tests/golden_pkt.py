#!/usr/bin/env python3
"""Independent encoder of the quib set-up and close packets ('B', 'C', 'D',
'E', 'a', 'c', 'H', 'I', 'F', 'G', and a control PDU 'S') for the
byte-for-byte layout tests.

Written from the packet tables alone, with the standard library only.
`golden_pkt.py cases` prints one "name hex" line per fixed case.
"""
import hashlib
import hmac
import socket
import struct
import sys

UUID = "123e4567-e89b-12d3-a456-426614174000"
SECRET = bytes(range(16))
PROPOSAL = bytes.fromhex("0200000b") + b"proposal!!!"
OFFER = bytes.fromhex("02000007") + b"offer!!"


def hs_hdr(letter, sessid, cookie_len=0, attempt=0):
    return struct.pack(">cBBBI", letter.encode(), sessid, cookie_len, 0, attempt)


def sockaddr_in(ip, port):
    # The server's own binary form of the peer (Linux: family in host
    # order, then port and address in network order, 8 zero bytes).
    return struct.pack("<H", socket.AF_INET) + struct.pack(">H", port) + \
        socket.inet_aton(ip) + bytes(8)


def cookie(ts, lifetime, peer):
    mac_in = struct.pack("<QI", ts, lifetime) + peer
    mac = hmac.new(SECRET, mac_in, hashlib.sha1).digest()
    return struct.pack(">QI", ts, lifetime) + mac


def uuid_field(text):
    raw = text.encode()[:36]
    return raw + bytes(40 - len(raw))


def probe(sessid, seq, size, tick, own_pmtu, length):
    hdr = struct.pack(">cBHIIII", b"a", sessid, 0, seq, size, tick, own_pmtu)
    body = hdr + uuid_field(UUID)
    return body + b"A" * (length - len(body))


def ack(sessid, seq, size, echo, reported):
    return struct.pack(">cBHIIII", b"c", sessid, 0, seq, size, echo, reported) + \
        uuid_field(UUID)


def stop(letter, sessid, seq, pmtu, brtt):
    return struct.pack(">cBIII", letter.encode(), sessid, seq, pmtu, brtt)


def close(letter, seq, rtt, rex_rtt, counters):
    return struct.pack(">cBHIII", letter.encode(), 0, 0, seq, rtt, rex_rtt) + \
        struct.pack(">14Q", *counters)


def entry(kind, value):
    # Short TLV entry: type, length counting its 2 header bytes, value.
    return bytes([kind, len(value) + 2]) + value


def control(seq, fresh, tick, rate, keepalive, progress):
    body = entry(0x60, struct.pack(">H", tick & 0xFFFF))
    body += entry(0x65, struct.pack(">Q", rate))
    body += entry(0x66, struct.pack(">I", keepalive))
    body += entry(0x6B, struct.pack(">7QI", *progress))
    flags = 0x001 | 0x008 | 0x040 | 0x400
    return struct.pack(">cBHIII", b"S", 0, 0, seq, flags, fresh) + body


def cases():
    peer = sockaddr_in("127.0.0.1", 40000)
    ck = cookie(0x0000018C12345678 + 5000, 60000, peer)
    return {
        "B": hs_hdr("B", 0x5A),
        "C": hs_hdr("C", 0x11, 32) + ck,
        "C_nocookie": hs_hdr("C", 0x22),
        "D": hs_hdr("D", 0, 32, 3) + ck + PROPOSAL,
        "D_nocookie": hs_hdr("D", 0, 0, 0) + PROPOSAL,
        "E": hs_hdr("E", 0) + OFFER,
        "a_1006_v4": probe(0, 7, 1006, 0xFFFFFFF0, 0, 1006 - 28),
        "a_508_v6_sealed": probe(0, 8, 508, 12345, 1492, 508 - 48 - 24),
        "c": ack(0, 7, 1006, 0xFFFFFFF0, 1492),
        "H": stop("H", 0, 2, 1492, 17),
        "I": stop("I", 0, 0, 1006, 3),
        "F": close("F", 0, 17, 230, [i * 0x0101010101 + 1 for i in range(14)]),
        "G": close("G", 5, 17, 230, [i * 0x0101010101 + 1 for i in range(14)]),
        "S": control(1, 1, 0x12345, 0, 1,
                     [7, 0xFFFFFFFFFFFFFFFF, 100, 90, 5000, 4000, 0, 12]),
    }


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "cases":
        for name, data in cases().items():
            print(name, data.hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
