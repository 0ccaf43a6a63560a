#!/usr/bin/env python3
"""A small DNS server for the daemon's tests, on UDP and TCP port 53 of one
loopback address.

  test_name_server.py ADDRESS ANSWERS_FILE SLOW_DELAY_SECONDS

ANSWERS_FILE holds "name address" lines (IPv4 or IPv6; a name may have
several); it is read again at every query, so a test can change the answers
while the daemon runs. A name of the file gets its A or AAAA records (none
of the other family: an empty answer); every other name gets NXDOMAIN. A
name with a label that starts with one of the prefixes of BEHAVIOURS is
treated as the table says (dead*: never answered, like a server that drops
queries). Each query is logged as "query NAME TYPE" on standard output;
"ready" is printed once both sockets listen. Loopback only, standard library
only; runs until a signal ends it.
"""
import ipaddress
import socket
import socketserver
import struct
import sys
import threading
import time

TYPE_A, TYPE_AAAA = 1, 28
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA"}
SERVFAIL, NXDOMAIN = 2, 3

# Names with a label that starts with the prefix: (prefix, query types
# dropped, the error answered instead, answered after SLOW_DELAY).
BEHAVIOURS = (
    ("dead", {TYPE_A, TYPE_AAAA}, None, False),  # a server that drops queries
    ("noaaaa", {TYPE_AAAA}, None, False),  # a firewall that drops AAAA queries
    ("servfail", set(), SERVFAIL, False),  # a lame zone
    ("slow", set(), None, True),  # answered late
)


def read_answers(path):
    answers = {}
    try:
        with open(path, encoding="ascii") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    answers.setdefault(parts[0].lower().rstrip("."), []).append(ipaddress.ip_address(parts[1]))
    except OSError:
        pass
    return answers


def parse_question(message):
    """(id, flags, name, type, end of the question) or None."""
    if len(message) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    if qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(message):
            return None
        length = message[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(message):
            return None
        labels.append(message[pos:pos + length].decode("latin-1"))
        pos += length
    if pos + 4 > len(message):
        return None
    qtype, _qclass = struct.unpack("!HH", message[pos:pos + 4])
    return ident, flags, ".".join(labels).lower(), qtype, pos + 4


def answer(message, answers_file):
    """The reply to one query, or None to drop it."""
    question = parse_question(message)
    if question is None:
        return None
    ident, flags, name, qtype, end = question
    sys.stdout.write("query %s %s\n" % (name, TYPE_NAMES.get(qtype, str(qtype))))
    sys.stdout.flush()
    labels = name.split(".")
    error = None
    for prefix, dropped, error_rcode, delayed in BEHAVIOURS:
        if not any(label.startswith(prefix) for label in labels):
            continue
        if qtype in dropped:
            return None
        if delayed:
            time.sleep(SLOW_DELAY)
        error = error_rcode
        break
    known = read_answers(answers_file)
    records = []
    rcode = 0
    if error is not None:
        rcode = error
    elif name in known:
        family = 4 if qtype == TYPE_A else 6 if qtype == TYPE_AAAA else 0
        records = [a for a in known[name] if a.version == family]
    else:
        rcode = NXDOMAIN
    # Answer, recursion desired copied, recursion available, authoritative.
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    out = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0) + message[12:end]
    for a in records:
        # A pointer to the question's name, the type, class IN, a 60-s TTL.
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(a.packed)) + a.packed
    return out


class Udp(socketserver.ThreadingUDPServer):
    daemon_threads = True


class Tcp(socketserver.ThreadingTCPServer):
    daemon_threads = True


def udp_handler(answers_file):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            reply = answer(data, answers_file)
            if reply is not None:
                sock.sendto(reply, self.client_address)
    return Handler


def tcp_handler(answers_file):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                (length,) = struct.unpack("!H", head)
                reply = answer(self.rfile.read(length), answers_file)
                if reply is None:
                    continue
                self.wfile.write(struct.pack("!H", len(reply)) + reply)
                self.wfile.flush()
    return Handler


def main():
    global SLOW_DELAY
    address, answers_file, SLOW_DELAY = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if not ipaddress.ip_address(address).is_loopback:
        sys.exit("not a loopback address: " + address)
    Udp.allow_reuse_address = True
    Tcp.allow_reuse_address = True
    udp = Udp((address, 53), udp_handler(answers_file))
    tcp = Tcp((address, 53), tcp_handler(answers_file))
    for server in (udp, tcp):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    threading.Event().wait()


SLOW_DELAY = 0.0
if __name__ == "__main__":
    main()
