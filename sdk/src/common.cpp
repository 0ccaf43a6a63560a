/*
 * common.cpp - the configuration record's defaults and copies, and the
 * block-number codec.
 *
 * No threads of its own: a configuration record is read under its socket's
 * mutex or before the session starts. Block numbers decoded here come from
 * the peer's datagrams.
 */
#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quibio.h"

namespace {

constexpr uint64_t kAllOnes = ~0ULL;

constexpr quibio_rate_conf rate_defaults(bool receive)
{
    quibio_rate_conf r{};
    r.rate_target_cap = kAllOnes;
    r.rate_target = 5000000000ULL;
    r.rate_min_cap = kAllOnes;
    r.rate_min = 0;
    r.rate_policy_cap = 0;
    r.rate_policy = 4;
    r.rc_module = 4;
    if (receive) {
        r.rex_timer_sz = 0;
        r.rtt_histlen = 0;
        r.rtt_show_dist_on_congestion = 1;
    } else {
        r.disable_batching = 0;
        r.rtt_histlen = 0xFFFFFFFFu;
    }
    return r;
}

constexpr quibio_conf make_defaults()
{
    quibio_conf c{};
    c.rx = rate_defaults(true);
    c.tx = rate_defaults(false);
    c.server_port = QIO_DEFAULT_SERVER_PORT;
    c.log_stats_interval = 20;
    return c;
}

// The eight owned texts, in one place so copy and free never disagree.
template <typename Conf, typename Fn>
void for_each_text(Conf *c, Fn fn)
{
    fn(c->bindaddr);
    fn(c->text2);
    fn(c->vlink_rx.name);
    fn(c->vlink_rx.addr);
    fn(c->vlink_rx.addr2);
    fn(c->vlink_tx.name);
    fn(c->vlink_tx.addr);
    fn(c->vlink_tx.addr2);
}

char *dup_or_null(const char *s)
{
    return s ? strdup(s) : nullptr;
}

} // namespace

extern "C" {

const quibio_conf CONF_DFT = make_defaults();

void quibio_conf_init(quibio_conf *c)
{
    *c = CONF_DFT;
}

void quibio_conf_fini(quibio_conf *c)
{
    for_each_text(c, [](char *&t) {
        free(t);
        t = nullptr;
    });
}

void quibio_conf_dup_dynamic(quibio_conf *dst, const quibio_conf *src)
{
    dst->bindaddr = dup_or_null(src->bindaddr);
    dst->text2 = dup_or_null(src->text2);
    dst->vlink_rx.name = dup_or_null(src->vlink_rx.name);
    dst->vlink_rx.addr = dup_or_null(src->vlink_rx.addr);
    dst->vlink_rx.addr2 = dup_or_null(src->vlink_rx.addr2);
    dst->vlink_tx.name = dup_or_null(src->vlink_tx.name);
    dst->vlink_tx.addr = dup_or_null(src->vlink_tx.addr);
    dst->vlink_tx.addr2 = dup_or_null(src->vlink_tx.addr2);
}

void quibio_conf_copy(quibio_conf *dst, const quibio_conf *src)
{
    if (dst == src)
        return;
    *dst = *src;
    quibio_conf_dup_dynamic(dst, src);
}

void quibio_conf_reset(quibio_conf *c)
{
    quibio_conf_fini(c);
    *c = CONF_DFT;
}

void quib_blockno_init(quib_blockno *b)
{
    b->high = 0;
}

void quib_blockno_fini(quib_blockno *) {}

int quib_blockno_encode(quib_blockno *b, uint8_t *out, uint64_t n)
{
    uint64_t d1 = b->high - n;
    uint64_t d2 = n - b->high;
    if (d1 > QUIB_BLOCKNO_WINDOW && d2 > QUIB_BLOCKNO_WINDOW)
        return ERANGE;
    if (n > b->high)
        b->high = n;
    uint32_t v = static_cast<uint32_t>(n);
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
    return 0;
}

uint64_t quib_blockno_calc(quib_blockno *b, uint32_t v)
{
    int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(b->high) - v);
    uint64_t r = b->high - static_cast<uint64_t>(static_cast<int64_t>(diff));
    // Early in a session the nearest value can lie below 0; block numbers
    // never do, so take the value itself.
    if (static_cast<int64_t>(diff) > 0 && static_cast<uint64_t>(diff) > b->high)
        r = v;
    if (r > b->high)
        b->high = r;
    return r;
}

int quib_blockno_decode(quib_blockno *b, const uint8_t *in, uint64_t *n)
{
    uint32_t v = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                 (static_cast<uint32_t>(in[2]) << 8) | in[3];
    *n = quib_blockno_calc(b, v);
    return 0;
}

} // extern "C"
