#!/usr/bin/env python3
"""Independent derivation of the rate-control formulas.

Re-implements the estimator, predictor and module formulas from their
written description (not from the C++ sources) and prints the values the
unit tables in quibrc/tests use. State that the library keeps in single
precision is rounded with f32() where it is stored. Run by hand:
    python3 quibrc/tests/rate_formulas.py
"""
import math
import struct


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


FLOOR = 11936
NET, REX = 2, 1


class Est:
    def __init__(s, kind, base, pred=1):
        s.kind, s.pred = kind, pred
        s.last = s.max = s.laq = s.prev = s.eta = s.rtt_p = s.bw = 0.0
        s.srtt = s.brtt = f32(base)
        s.rttvar, s.etavar, s.alpha, s.beta, s.step = 2.0, f32(0.1), 1.0, 1.0, 1000.0
        s.sh = [0.0] * 10
        s.rh = [0.0] * 10
        s.idx = 0
        s.rto = s.clamp(base + 8)

    def clamp(s, v):
        cap = 8000 if s.kind == NET else 20000
        return f32(max(1.0, min(cap, v)))

    def update(s, x):
        s.last = f32(x)
        s.brtt = min(s.brtt, f32(x))
        s.max = max(s.max, f32(x))
        if s.kind != NET or s.pred == 1:
            err = x - s.srtt
            s.srtt = f32(s.srtt + err / 8)
            s.rttvar = f32(s.rttvar + (abs(err) - s.rttvar) / 4)
        else:
            m = s.srtt + s.eta * s.step
            r = x - m
            s.srtt = f32(m + s.alpha * r)
            s.eta = f32(s.eta + s.beta * r / s.step)
            s.etavar = f32(s.etavar + s.alpha * (abs(r / s.step - s.eta) - s.etavar))
            v = s.rttvar + s.beta * (max(abs(x - s.srtt), 0.5) - s.rttvar)
            if v > 0:
                s.rttvar = f32(v)
        s.srtt = max(s.srtt, s.brtt)
        s.rto = s.clamp(s.srtt + 4 * s.rttvar)

    def weight(s, rate, b):
        r = max(rate, FLOOR)
        t = 8 * b / r * 1000
        s.step = f32(t)
        sig = math.sqrt(s.rttvar ** 2 + s.etavar ** 2)
        lam = min(f32(0.0015) * sig * t * t, f32(2.17661))
        rr = (4 + lam - math.sqrt(8 * lam + lam * lam)) / 4
        a = 1 - rr * rr
        s.alpha = f32(a)
        s.beta = f32(2 * (2 - a) - 4 * math.sqrt(1 - a))

    def push(s, srtt, rate):
        s.idx = (s.idx + 1) % 10
        s.sh[s.idx] = f32(srtt)
        s.rh[s.idx] = f32(rate)

    def hist(s, n):
        return s.sh[(s.idx - n) % 10]

    def loss_adjust(s, snd, rcv_max, loss, tq, t_us):
        o = t_us // 1000
        qd = s.srtt - s.brtt
        h = 4 * s.rttvar
        first = not s.bw > 0
        c = max(s.rh) if (first or qd > h) else 1.5 * s.bw
        c = min(c, rcv_max)
        if abs(c) < 2 ** -23:
            c = snd
        s.bw = f32(c) if first else f32(s.bw + (c - s.bw) * o / (200 + o))
        bw = s.bw
        u = snd * loss / (loss + bw) / bw * o if bw else 0.0
        v = s.laq
        if qd < h and bw > snd:
            v += math.exp(-(qd / h) ** 2) * (snd / bw - 1) * o
        v += u
        if s.eta < 0:
            v -= (s.laq + qd) * 0.0002 / tq * (s.laq + h) / (qd + h) * o
        elif qd > tq:
            x = o * (s.eta + 1) * (qd * 0.02 / math.sqrt((s.laq + tq) * tq))
            if u < x:
                v += x
        s.laq = f32(max(v, 0.0))


def damped(k):
    return k / (k * k / 36 + 1)


def p_ab(e, H, S):
    return e.hist(0) + damped(H / S) * e.eta * S


def p_fd31(e, H, S):
    h = damped(H / S)
    return e.hist(0) * (1 + 1.5 * h) - 2 * h * e.hist(1) + 0.5 * h * e.hist(2)


def p_bezier(e, H, S):
    h = damped(H / S)
    y0, y1, y2 = e.hist(0), e.hist(1), e.hist(2)
    return y0 * (1 + h + h * h / 4) - y1 * (h + h * h / 2) + y2 * h * h / 4


def p_ets(e, H, S):
    k = H / S
    a, b, p = f32(0.9), f32(0.7), f32(0.88)
    L = e.hist(9)
    tr = e.hist(8) - e.hist(9)
    for n in range(10, -1, -1):
        y = e.hist(n)
        L2 = a * y + (1 - a) * (L + p * tr)
        tr = b * (L2 - L) + (1 - b) * p * tr
        L = L2
    return L + tr * p * (1 - p ** k) / (1 - p)


def show(title, **kv):
    print(title + ': ' + ', '.join('%s=%.9g' % (k, v) for k, v in kv.items()))


def section(name):
    print('\n== ' + name)


# ---------------------------------------------------------------- estimator
section('rtt_init rto')
for kind, base in [(NET, 0), (NET, 30000), (REX, 30000), (REX, 50), (NET, 7992)]:
    show('kind %d base %d' % (kind, base), rto=Est(kind, base).rto)

section('jacobson REX base 50, samples 60 40 55')
e = Est(REX, 50)
for x in (60, 40, 55):
    e.update(x)
    show('sample %d' % x, srtt=e.srtt, rttvar=e.rttvar, brtt=e.brtt, max=e.max, rto=e.rto)

section('tracker NET base 50 pred 2, weight(100e6,1500), samples 52 55 51')
e = Est(NET, 50, pred=2)
e.weight(100000000, 1500)
show('weights', step=e.step, alpha=e.alpha, beta=e.beta)
for x in (52, 55, 51):
    e.update(x)
    show('sample %d' % x, srtt=e.srtt, eta=e.eta, etavar=e.etavar, rttvar=e.rttvar, rto=e.rto)

section('tracker NET base 50 pred 3, gains 1/1 (no weight call), samples 60 45')
e = Est(NET, 50, pred=3)
for x in (60, 45):
    e.update(x)
    show('sample %d' % x, srtt=e.srtt, eta=e.eta, etavar=e.etavar, rttvar=e.rttvar, brtt=e.brtt,
         rto=e.rto)

section('weight_calc')
for rv, ev, rate, b in [(2.0, 0.1, 0, 1492), (2.0, 0.1, 100000000, 1500), (5.0, 0.5, 10000000, 1464),
                        (1.0, 0.0, 1000000, 1464)]:
    e = Est(NET, 50)
    e.rttvar, e.etavar = rv, ev
    e.weight(rate, b)
    show('rttvar %g etavar %g rate %d b %d' % (rv, ev, rate, b), step=e.step, alpha=e.alpha,
         beta=e.beta)

section('loss_adjust')
cases = [
    # name, srtt, brtt, rttvar, eta, laq, bw, hist rate, snd, rcv_max, loss, tq, t_us
    ('fallback snd', 50, 50, 2, 0, 0, 0, 0, 10e6, 0, 0, 10, 100000),
    ('loss grows laq', 50, 50, 2, 0, 0, 0, 0, 10e6, 0, 1e6, 10, 100000),
    ('short queue shrinks', 51, 50, 2, 0, 30, 20e6, 0, 10e6, 50e6, 0, 10, 50000),
    ('eta negative', 60, 50, 2, -0.1, 20, 5e6, 6e6, 4e6, 8e6, 0, 10, 60000),
    ('queue above TQ', 80, 50, 1, 0.01, 5, 5e6, 7e6, 4e6, 9e6, 0, 10, 60000),
    ('high laq', 50, 50, 2, 0, 0, 1e6, 0, 10e6, 1e6, 10e6, 10, 10000),
    ('first estimate', 51, 50, 2, 0, 0, 0, 700e6, 182e6, 750e6, 5e6, 5, 122000),
]
for (name, srtt, brtt, rv, eta, laq, bw, hr, snd, rmax, loss, tq, t) in cases:
    e = Est(NET, brtt)
    e.srtt, e.rttvar, e.eta, e.laq, e.bw = f32(srtt), f32(rv), f32(eta), f32(laq), f32(bw)
    if hr:
        e.push(srtt, hr)
    e.loss_adjust(snd, rmax, loss, tq, t)
    show(name, bw_est=e.bw, laq=e.laq)

section('predictors: history 40..58 step 2 (newest 58), eta 0.05, H 100 S 10')
e = Est(NET, 40)
for i in range(10):
    e.push(40 + 2 * i, 0)
e.eta = f32(0.05)
show('H100 S10', ab=p_ab(e, 100, 10), fd31=p_fd31(e, 100, 10), bezier=p_bezier(e, 100, 10),
     ets=p_ets(e, 100, 10))
show('H120 S60', ab=p_ab(e, 120, 60), fd31=p_fd31(e, 120, 60), bezier=p_bezier(e, 120, 60),
     ets=p_ets(e, 120, 60))

# ---------------------------------------------------------------- validation
section('generic validator, len 4, alpha 1e6, queue 10')
# alpha/rate/qd*1000 = 1 when qd = alpha/rate*1000
for name, samples in [('steady', [(1e7, 100.0), (1e7, 100.0), (1e7, 101.0), (1e7, 99.0)]),
                      ('noisy', [(1e7, 100.0), (5e6, 100.0), (1e7, 50.0), (1e7, 100.0)])]:
    alpha = 1e6
    var = sum((alpha / r / q * 1000 - 1) ** 2 for r, q in samples) / 4
    show(name, varidx=var, mean_qd=sum(q for _, q in samples) / 4)

# ---------------------------------------------------------------- delay family
section('sizing')
def size(c, low):
    if c < 5000000:
        return low, 2, 5
    if c <= 200000000:
        return low / 4, 8, 20
    return low / 8, 16, 40
for c in (4999999, 5000000, 200000000, 200000001):
    q, qi, qo = size(c, 40)
    show('C %d' % c, queue=q, alpha=f32(c * q / 1000), quibin=qi, quibout=qo)

section('init delay and laq, C 100e6, brtt 50')
c, brtt = 100000000, 50
i = int((brtt + 10) * 1000)
show('delay', interval=i, rate=max(c // 10, 0), step=f32(i * (c - c // 10) / 2e6))
# laq: queue 8 ms; the start rate at most 10 Mbit/s
i = int((brtt + 8) * 1000)
r = min(c // 1000 if i < 200000 else c // 100 if i < 1000000 else c // 10, 10000000)
W = 6 * i + max(6 * i, 1e6)
show('laq', interval=i, rate=r, W=W, step=f32(i * (c - r) / W))


def fast(r, g, ratio, a, M):
    return (1 - g) * r + g * (r * ratio + 1000 * a / M)


section('delay update: C 100e6, brtt 50, srtt 52 (startup), then rtt_p 58 (CON)')
# first update in startup: alpha = C*10/1000 = 1e6 bits, a = 2 alpha / 2 = 1e6
r = 10000000
q = 10.0
alpha = c * q / 1000
a = 2 * alpha / 2
g = min(50 / q / 50, 0.5)
F = fast(r, g, 50 / 52, a, 52)
step = f32(60000 * (c - r) / 2e6)
N = int(F)
show('startup update 1', F=F, N=N, step=step, rate=(r + step if (r < N and step > N - r) else N))

section('laq startup steps, C 100e6, brtt 50, srtt 50, t=60000*k')
r = 100000
step = f32(60000 * (c - r) / W)
for k in range(1, 6):
    t = 60000 * k
    g = min((60000 / 1000) / q / 50, 0.5)
    F = fast(r, g, 1.0, a, 50)
    N = int(F)
    if r < N and t < W and c > N:
        if step > r:
            step = f32(60000 * (c - r) / (W - t))
            N = 2 * r
        else:
            N = int(r + step)
    N = max(min(N, 2 * r), r // 2)
    N = max(min(N, c), FLOOR)
    show('update %d' % k, F=F, rate=N, step=step)
    r = N

section('tcp mode low policy: rate settles at C_TCP / M / 10')
show('M 100', rate=208634256 / 100 / 10)

section('vlink f_norm and rate: C 100e6 queue 10, alpha 1e6, brtt 50, ql 10, R 1e7, CON')
def vlink(fill, e1, e2, n, R=1e7, b=50.0, ql=10.0, prio=2, C=100e6):
    x = fill if fill in (0, 1) or e1 == 1 else (math.sqrt(fill) if e1 == 0.5 else fill ** e1)
    y = 1 - x if e2 == 1 else (1 - x) ** e2
    q = 10.0
    alpha = C * q / 1000
    a = 4 * alpha / prio
    sa = 1 + (n - 1) / 4
    fn = max(y, 0.001) / math.trunc(sa)
    g = min(max(b / q / 50 / sa, 0.001), 1)
    M = max(b, b + ql)
    F = (1 - g) * R + g * (R * b / M + fn * a / M * 1000)
    return fn, F
for fill, e1, e2, n in [(0.0, 1, 1, 1), (0.5, 1, 1, 1), (0.5, 1, 1, 4), (0.5, 1, 1, 5), (0.5, 1, 2, 1),
                        (1.0, 1, 1, 1), (0.25, 0.5, 1, 1), (0.0, 2, 3, 2)]:
    fn, F = vlink(fill, e1, e2, n)
    show('fill %g e1 %g e2 %g n %d' % (fill, e1, e2, n), f_norm=fn, rate=int(F))

section('io: W = 12582912/1456, X = 1.25W, target W/2, R 50e6')
W = 12582912 / 1456
for occ in (0.5 * W, 0.875 * W, 1.0 * W, 1.25 * W):
    X, T, occ = f32(1.25 * W), f32(W / 2), f32(occ)
    r = 50e6 * (X - occ) / (X - T) if occ > T else 100e6
    show('occ %.3f W' % (occ / W), rate=int(r))

section('queue scaling amp at od2 = 1, qos 0')
nqd = 2.0
y = math.log2(nqd)
A1 = 0.7854 * y - y * (y - 1) * (0.2447 + 0.0663 * y)
A2 = (0.4378497304 * y * y + 1.6867629106) * y / (y * y + 1.6867633134)
nqdp = 1.25663706 * (0.15 * A1 + 0.85 * A2)
amp = nqd ** nqdp * 999403.07 / 1e6
show('od2 1', nqdp=nqdp, amp=amp, drttp_q20_drtt0=(20 / 6) * amp)
x99 = -math.log(2 / 1.99 - 1) / 0.4
show('credit sigmoid 0.99', x=x99, credits_b50=math.ceil(x99 / 0.02))

section('alpha module cap')
for n, t in [(900000, 800000), (5000000, 4000000), (4050000, 4000000)]:
    cap = 1.02 * t
    show('N %d target %d' % (n, t), rate=n if n <= cap else (cap if n < 1e6 else t))

section('queue scaling, one steady update: C 100e6, b 50, rtt_p 50, R=ri=rcv=rs=1e7, inst max 1e7')
C, b, R = 100e6, 50.0, 1e7
q = 20.0
alpha = C * q / 1000
ap = 2 * alpha / 2
D = max(b + 1, 0) - b
aD = 1e7 * D / 4000
x = max(0.02, b / 5000) * 1
sig = 2 * (1 / (1 + math.exp(-0.4 * x)) - 0.5)
a = aD + sig * (ap - aD)
g = min(b / q / 50, 0.5)
h = 1000 * g / b
N = R + h * (a - (q / 6 + 0) * amp * R / 1000)
show('update', a=a, N=N, rate=int(N))

section('alpha module steady update: C 1e8, b 50, max 60, rtt_p 55, R 1e7, Rmax 2e7, ri 1e7')
C, b, u, e_, R, Rmax, ri = 1e8, 50.0, 60.0, 55.0, 1e7, 2e7, 1e7
ap = 2 * (C / 4000) / 2
eb = 0.5 * (u - b) * Rmax / 1000
if Rmax and eb < ap and u - b > 10:
    ap = eb
l = max(5000, ap)
Nq = max(b + 9, min(b + 10, (u + b) / 2))
br = Nq
bq = br - b
Dd = 1000 * l / C
ar = 1000 * l / (Rmax + 56000)
G = bq + ar
g0 = b / bq / 40 if Rmax > 5e6 else (b - 12e6 / (C + 1)) / 2000
g = min(max(g0, 0.1), 1)
f0 = max(0, e_ - b)
h = e_ - 3
dp = f0 - 3
S = br * R / 1000 + l  # C >= 10,000,001
d = h
a0 = max(0.45 * S, 0 + 1.1 * (S - 0))
P = a0 - R * d / 1000
t = max(450 * g * P / e_, 0 + 2 * (1000 * g * P / e_ - 0))
Rb = 1000 * a0 / d if d > 0 else 0
w = f32(0.9)
Sp = w * t + (1 - w) * 1000 * g * P / e_ + R
F = 1.01 * Sp - 0.01 * Rb if (0.5 * G < f0 and 0 < Rb < 10.1 * Sp) else Sp
show('update', G=G, interval=int((b + G) * 1000), g=g, a0=a0, P=P, t=t, F=F, rate=int(F))

section('io long form: block 1456, C = 0x600000 x 8, b 50, ql 500, L 50e6')
Cio = f32(1456 * f32(12582912 / 1456 / 2) * 8)
M = max(50, 50 + 500)
r = 50e6 + 0.5 * (1000 * Cio / M - 500 * 50e6 / M)
show('long', C=Cio, rate=int(r))

section('steady updates, C 100e6, b 50, M 58, R 1e7, alpha 1e6 (a = 1e6)')
R, M = 1e7, 58.0
show('delay', rate=int(fast(R, 0.1, 50 / M, 1e6, M)))
# laq: queue 8 ms by the path's rate (nothing measured: the capacity),
# alpha 8e5, gain (58 / 8 / 10, at most 0.5)
show('laq', rate=int(fast(R, min(58 / 8 / 10, 0.5), 50 / M, 8e5, M)))
F = fast(1e6, 0.5, 50 / 51, 8e5, 51)
show('laq from 1e6 at M 51 (doubling bound)', F=F, rate=int(min(F, 2e6)))
F = fast(1e6, 0.1, 50 / 51, 1e6, 51)
show('delay from 1e6 at M 51 (no bound)', F=F, rate=int(F))
