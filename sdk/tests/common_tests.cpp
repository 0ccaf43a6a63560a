// Tests of the configuration record and the block-number codec.
#include "common.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quibio.h"

namespace {

TEST(QuibioConf, DefaultsMatchTheBuiltInRecord)
{
    quibio_conf c;
    memset(&c, 0xAB, sizeof c);
    quibio_conf_init(&c);
    for (const quibio_rate_conf *r : {&c.rx, &c.tx}) {
        EXPECT_EQ(r->rate_target, 5000000000ULL);
        EXPECT_EQ(r->rate_target_cap, ~0ULL);
        EXPECT_EQ(r->rate_min_cap, ~0ULL);
        EXPECT_EQ(r->rate_min, 0u);
        EXPECT_EQ(r->rate_policy, 4u);
        EXPECT_EQ(r->rate_policy_cap, 0u);
        EXPECT_EQ(r->rc_module, 4);
    }
    EXPECT_EQ(c.rx.rtt_show_dist_on_congestion, 1);
    EXPECT_EQ(c.tx.rtt_histlen, 0xFFFFFFFFu);
    EXPECT_EQ(c.server_port, 33001);
    EXPECT_EQ(c.log_stats_interval, 20u);
    EXPECT_EQ(c.udp_buf_max, 0u);
    EXPECT_EQ(c.bindaddr, nullptr);
    EXPECT_EQ(c.vlink_tx.addr, nullptr);
    quibio_conf_fini(&c);
}

TEST(QuibioConf, CopyDuplicatesTextsAndKeepsNulls)
{
    quibio_conf src;
    quibio_conf_init(&src);
    src.vlink_rx.addr = strdup("10.0.0.1");
    src.server_port = 4000;
    quibio_conf dst;
    quibio_conf_copy(&dst, &src);
    EXPECT_EQ(dst.bindaddr, nullptr);
    ASSERT_NE(dst.vlink_rx.addr, nullptr);
    EXPECT_NE(dst.vlink_rx.addr, src.vlink_rx.addr);
    EXPECT_STREQ(dst.vlink_rx.addr, "10.0.0.1");
    EXPECT_EQ(dst.server_port, 4000);
    quibio_conf_fini(&src);
    // The copy outlives its source.
    EXPECT_STREQ(dst.vlink_rx.addr, "10.0.0.1");
    quibio_conf_reset(&dst);
    EXPECT_EQ(dst.vlink_rx.addr, nullptr);
    EXPECT_EQ(dst.server_port, 33001);
}

TEST(QuibBlockno, EncodeWindowAroundHighest)
{
    struct Case {
        uint64_t high, n;
        int rc;
        uint64_t high_after;
    } cases[] = {
        {0, 0x40000000, 0, 0x40000000},
        {0, 0x40000001, ERANGE, 0},
        {0x100000000, 0x100000000 - 0x40000000, 0, 0x100000000}, // behind, in window
        {0x100000000, 0x100000000 - 0x40000001, ERANGE, 0x100000000},
        {0xFFFFFFFFFULL, 0x1000000005ULL, 0, 0x1000000005ULL},
    };
    for (const auto &c : cases) {
        quib_blockno b;
        quib_blockno_init(&b);
        b.high = c.high;
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(quib_blockno_encode(&b, out, c.n), c.rc) << std::hex << c.n;
        EXPECT_EQ(b.high, c.high_after);
        if (c.rc == 0) {
            uint32_t v = static_cast<uint32_t>(c.n);
            uint8_t want[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            EXPECT_EQ(memcmp(out, want, 4), 0);
        } else {
            EXPECT_EQ(out[0], 0xEE);
        }
        quib_blockno_fini(&b);
    }
}

TEST(QuibBlockno, DecodeWidensToNearest)
{
    struct Case {
        uint64_t high;
        uint32_t v;
        uint64_t want, high_after;
    } cases[] = {
        {0x100000005, 3, 0x100000003, 0x100000005},
        {0x100000005, 0xFFFFFFFE, 0xFFFFFFFE, 0x100000005},
        {0x100000005, 0x10, 0x100000010, 0x100000010},
        {0, 0, 0, 0},
        {0, 7, 7, 7},
        // Nearest would be negative early in a session: never below 0.
        {5, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0},
        {0xFFFFFFF0, 0x00000010, 0x100000010, 0x100000010},
    };
    for (const auto &c : cases) {
        quib_blockno b;
        quib_blockno_init(&b);
        b.high = c.high;
        uint8_t in[4] = {uint8_t(c.v >> 24), uint8_t(c.v >> 16), uint8_t(c.v >> 8), uint8_t(c.v)};
        uint64_t n = 0;
        EXPECT_EQ(quib_blockno_decode(&b, in, &n), 0);
        EXPECT_EQ(n, c.want) << std::hex << c.high << " " << c.v;
        EXPECT_EQ(b.high, c.high_after);
    }
}

TEST(QuibBlockno, EncodeDecodeRoundTripAcrossWrap)
{
    quib_blockno tx, rx;
    quib_blockno_init(&tx);
    quib_blockno_init(&rx);
    tx.high = rx.high = 0xFFFFFE00;
    for (uint64_t n = 0xFFFFFF00; n < 0x100000100; n += 7) {
        uint8_t w[4];
        ASSERT_EQ(quib_blockno_encode(&tx, w, n), 0);
        uint64_t got;
        quib_blockno_decode(&rx, w, &got);
        ASSERT_EQ(got, n);
        // A retransmission of an older block still widens right.
        if (n > 0xFFFFFF00 + 100) {
            uint32_t old = static_cast<uint32_t>(n - 100);
            EXPECT_EQ(quib_blockno_calc(&rx, old), n - 100);
        }
    }
}

} // namespace
