#!/usr/bin/env python3
"""Figures of run-tunnel-bench.

One run (--work DIR): reads the iperf3 reports (srv1.json receiver with
0.5-s intervals, cli1.json sender; srv2.json for a flow beside), the
gateway X's log (the transfer library's sender statistics), the ping beside
the transfer and the relay's counters, and prints one JSON line.
Table (--table ROWS): the medians per system over the rounds, as Markdown.
Per second (--per-second ROWS): each run's 1-s receiver rates, and the
medians of the seconds 2-10 and 12-30 (a rate that changes in the middle of
a run shows there).
"""
import argparse
import json
import re
import statistics
import sys

MSS = 1448  # TCP payload per segment on these paths


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def goodput(srv, cli):
    for d, key in ((srv, "sum_received"), (cli, "sum_received")):
        try:
            return d["end"][key]["bits_per_second"] / 1e6
        except (TypeError, KeyError):
            pass
    return None


def intervals(srv):
    """(end time s, Mbit/s) of each receiver interval."""
    out = []
    for i in (srv or {}).get("intervals", []):
        s = i.get("sum", {})
        if "end" in s:
            out.append((s["end"], s.get("bits_per_second", 0) / 1e6))
    return out


def per_second(srv):
    """Mbit/s of each whole second of the receiver's 0.5-s intervals (a
    partial interval at the end left out)."""
    iv = []
    for i in (srv or {}).get("intervals", []):
        s = i.get("sum", {})
        if "end" in s and "bytes" in s and s["end"] - s["start"] >= 0.45:
            iv.append((s["start"], s["end"], s["bytes"]))
    out = []
    for k in range(0, len(iv) - 1, 2):
        (t0, _, b0), (_, t1, b1) = iv[k], iv[k + 1]
        out.append(round((b0 + b1) * 8 / (t1 - t0) / 1e6) if t1 > t0 else 0)
    return out


def time_to_90(iv, link):
    """End of the first receiver interval from which two in a row carry 90%
    of the link: a single burst of held-back data after a stall does not
    count as having reached the link."""
    for k in range(len(iv) - 1):
        if iv[k][1] >= 0.9 * link and iv[k + 1][1] >= 0.9 * link:
            return iv[k][0]
    return None


def stream_rates(srv):
    rates = []
    for s in (srv or {}).get("end", {}).get("streams", []):
        r = s.get("receiver") or s.get("sender")
        if r:
            rates.append(r["bits_per_second"] / 1e6)
    return rates


def jain(xs):
    if len(xs) < 2 or sum(x * x for x in xs) == 0:
        return None
    return sum(xs) ** 2 / (len(xs) * sum(x * x for x in xs))


UNIT = {"bps": 1e-6, "Kbps": 1e-3, "Mbps": 1.0, "Gbps": 1e3}


def quib_sender(log_path):
    """Sender's rate (Mbit/s, summed over sessions) and retransmitted share
    (%) from the library's sender statistics lines of gateway X."""
    rate, total, rex = 0.0, 0, 0
    found = False
    try:
        text = open(log_path, errors="replace").read()
    except OSError:
        return None, None
    for line in text.splitlines():
        if "QUIB Session Statistics [Sender]" not in line:
            continue
        m = re.search(r"ave_xmit_rate ([0-9.]+)(\w+)", line)
        d = re.search(r"bl_total (\d+) bl_orig (\d+) bl_rex (\d+)", line)
        if not (m and d):
            continue
        found = True
        rate += float(m.group(1)) * UNIT.get(m.group(2), 1.0)
        total += int(d.group(1))
        rex += int(d.group(3))
    if not found:
        return None, None
    return rate, (100.0 * rex / total if total else 0.0)


def tcp_sender(cli, seconds):
    try:
        sent = cli["end"]["sum_sent"]
        rex = sent.get("retransmits", 0)
        segs = sent["bytes"] / MSS
        dur = sent.get("seconds") or seconds
        return (sent["bytes"] + rex * MSS) * 8 / dur / 1e6, 100.0 * rex / (segs + rex) if segs + rex else 0.0
    except (TypeError, KeyError):
        return None, None


def queue_drops(path):
    try:
        for line in open(path):
            if line.startswith("a->b "):
                f = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
                arrived = int(f["in"]) - int(f["lost"])
                return 100.0 * int(f["queue_drops"]) / arrived if arrived > 0 else 0.0
    except (OSError, KeyError, ValueError):
        pass
    return None


def ping_added(path, idle):
    """Median RTT of the pings from 3 s on, minus the idle RTT."""
    rtts = []
    try:
        for line in open(path):
            m = re.search(r"icmp_seq=(\d+) .*time=([0-9.]+) ms", line)
            if m and int(m.group(1)) * 0.2 >= 3.0:
                rtts.append(float(m.group(2)))
    except OSError:
        return None
    return statistics.median(rtts) - idle if rtts else None


def one_run(a):
    w = a.work
    srv, cli = load(f"{w}/srv1.json"), load(f"{w}/cli1.json")
    link = a.rate * (1 - a.loss / 1000.0)  # what the link can carry after loss
    # the last interval is the partial one after the sender stopped
    iv = intervals(srv)[:-1]
    t90 = time_to_90(iv, link) if link > 0 else None
    after3 = [r for t, r in iv if t > 3.0] if a.rate > 0 else []
    # the longest run of intervals (after the first 3 s) without progress
    stall, run = 0.0, 0.0
    prev = 3.0
    for t, r in iv:
        if t <= 3.0:
            continue
        run = run + (t - prev) if r < 0.01 * a.rate else 0.0  # never on loopback (rate 0)
        stall = max(stall, run)
        prev = t
    seconds = iv[-1][0] if iv else 0
    if a.system == "quib":
        snd, rex = quib_sender(f"{w}/x.log")
    elif a.system in ("bbr", "cubic"):
        snd, rex = tcp_sender(cli, seconds)
    else:
        snd, rex = None, None
    beside = goodput(load(f"{w}/srv2.json"), load(f"{w}/cli2.json"))
    g = goodput(srv, cli)
    row = {
        "system": a.system,
        "goodput": g,
        "sender": snd,
        "rex_pct": rex,
        "drops_pct": queue_drops(f"{w}/relay.txt"),
        "rtt_added": ping_added(f"{w}/ping.txt", a.idle),
        "t90": t90,
        "low_after3_pct": 100.0 * min(after3) / a.rate if after3 else None,
        "stall_s": stall,
        "jain": jain(stream_rates(srv)),
        "beside_share_pct": 100.0 * beside / (beside + g) if beside is not None and g else None,
        "intervals": [round(r) for _, r in iv],
        "per_second": per_second(srv),
    }
    print(json.dumps(row))


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def table(a):
    rows = [json.loads(l[l.index("{"):]) for l in open(a.table) if "{" in l]
    link = a.rate * (1 - a.loss / 1000.0)
    for r in rows:
        if r.get("intervals") and link > 0:
            r["t90"] = time_to_90([(0.5 * (k + 1), v) for k, v in enumerate(r["intervals"])], link)
    systems = []
    for r in rows:
        if r["system"] not in systems:
            systems.append(r["system"])
    med = {}
    for s in systems:
        rs = [r for r in rows if r["system"] == s]
        med[s] = {}
        for k in rs[0]:
            if k in ("system", "intervals", "per_second"):
                continue
            vals = [r[k] for r in rs if r.get(k) is not None]
            med[s][k] = statistics.median(vals) if vals else None
        med[s]["runs"] = "/".join(fmt(r["goodput"]) for r in rs)
    names = {"quib": "quib tunnel", "bbr": "TCP BBR", "cubic": "TCP CUBIC", "kcptun": "kcptun tuned"}
    cols = ["system", "goodput Mbit/s (runs)", "sender's rate Mbit/s", "retransmitted %", "queue drops %",
            "RTT added ms", "t90 s", "lowest 0.5 s after 3 s, % of link", "longest stall s"]
    if a.mode == "share":
        cols.append("TCP BBR beside: share %")
    elif any(m.get("jain") is not None for m in med.values()):
        cols.append("Jain")
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for s in systems:
        m = med[s]
        cells = [names.get(s, s), f"{fmt(m['goodput'])} ({m['runs']})", fmt(m["sender"]), fmt(m["rex_pct"]),
                 fmt(m["drops_pct"]), fmt(m["rtt_added"]), fmt(m["t90"]), fmt(m["low_after3_pct"], 0),
                 fmt(m["stall_s"])]
        if a.mode == "share":
            cells.append(fmt(m["beside_share_pct"]))
        elif len(cols) > 9:
            cells.append(fmt(m["jain"], 3))
        print("| " + " | ".join(cells) + " |")
    if "quib" in med and "bbr" in med and med["quib"]["goodput"] and med["bbr"]["goodput"]:
        print(f"\ntunnel / BBR goodput: {med['quib']['goodput'] / med['bbr']['goodput']:.2f}")


def span_median(rates, a, b):
    """Median of the 1-s rates from second a to second b (the intervals
    a..a+1 up to b-1..b)."""
    xs = rates[a:b]
    return statistics.median(xs) if len(xs) == b - a else None


def seconds_table(a):
    rows = [json.loads(l[l.index("{"):]) for l in open(a.per_second) if "{" in l]
    print("\n1-s receiver rates, Gbit/s, per run; medians of the seconds 2-10 and 12-30 (when the run lasts)")
    for n, r in enumerate(rows, 1):
        rates = r.get("per_second") or []
        early, late = span_median(rates, 2, 10), span_median(rates, 12, 30)
        ratio = f", 12-30 / 2-10 = {late / early:.2f}" if early and late is not None else ""
        print(f"- run {n} ({r['system']}): " + " ".join(f"{x / 1000:.2f}" for x in rates))
        print(f"  median 2-10 s {fmt(early and early / 1000, 2)}, 12-30 s {fmt(late and late / 1000, 2)}{ratio}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--system")
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--loss", type=float, default=0)
    p.add_argument("--idle", type=float, default=0)
    p.add_argument("--work")
    p.add_argument("--table")
    p.add_argument("--mode", default="single")
    p.add_argument("--per-second")
    a = p.parse_args()
    if a.per_second:
        seconds_table(a)
    elif a.table:
        table(a)
    else:
        one_run(a)


if __name__ == "__main__":
    sys.exit(main())
