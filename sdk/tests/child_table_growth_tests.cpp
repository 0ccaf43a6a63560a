// The child table across its growth: a client that came back from the port
// of a session its listener still holds (the ended child stays in the
// table, marked over) keeps its new session however many doublings of the
// bucket array follow, and its address starts a session again once that
// one is over too.
#include "quibio_pkt_handler.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "records.h"
#include "sock.h"

namespace {

// Where each kind of datagram from `from` goes: the child, or null for the
// listener. Through a lookup of its own and through a run's shortcut.
void expect_routes(qio_childinfo* t, const sockaddr_storage& from, qio_sock* running, qio_sock* over) {
  const struct {
    const char* what;
    uint8_t type;
    bool starts;  // starts a new session
  } rows[] = {{"init", 'B', true},   {"cookie echo", 'D', true}, {"DTLS handshake", 22, true},
              {"data", 0x58, false}, {"control", 'S', false},    {"close", 'F', false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cmn_dg* dg = cmn_dg_alloc_raw(nullptr, 0, 64);
    const uint8_t b[2] = {row.type, 0};
    cmn_dg_put(dg, b, sizeof b);
    dg->addr = from;
    qio_sock* want = running ? running : (row.starts ? nullptr : over);
    qio_child_memo memo;
    memo.valid = 0;
    EXPECT_EQ(qio_route_child(t, dg, nullptr), want);
    EXPECT_EQ(qio_route_child(t, dg, &memo), want);
    EXPECT_EQ(qio_route_child(t, dg, &memo), want);
    cmn_dg_free(dg);
  }
}

TEST(ChildTableGrowth, ALiveChildBesideAnEndedOneOfItsAddressIsFoundAfterEveryDoubling) {
  qio_childinfo* t = qio_new_childinfo();
  ASSERT_NE(t, nullptr);
  const uint32_t first = t->nbuckets;
  // Bare records are enough: the table reads only the peer address.
  const int kOthers = 4 * QIO_CHILD_BUCKETS + 8;  // past three doublings
  std::vector<qio_sock> kids(3 + kOthers);
  for (auto& k : kids) memset(&k, 0, sizeof k);
  const sockaddr_storage peer = sdktest::v4("10.0.0.1", 5000);
  qio_sock& ended = kids[0];
  qio_sock& live = kids[1];
  qio_sock& next = kids[2];  // the address's session after the live one
  ended.peer_addr = live.peer_addr = next.peer_addr = peer;
  ASSERT_EQ(qio_add_child(t, &ended), 0);
  qio_child_over(t, &ended);
  ASSERT_EQ(qio_add_child(t, &live), 0);
  qio_child_took_address(t, &live);
  EXPECT_EQ(qio_get_child(t, &peer), &live);

  // Other clients, one port each: the array doubles at 128, 256 and 512
  // children, and the table is checked after each doubling (odd and even).
  uint32_t seen = t->nbuckets;
  int doublings = 0;
  for (int i = 0; i < kOthers; ++i) {
    qio_sock& k = kids[3 + i];
    k.peer_addr = sdktest::v4("10.0.0.2", static_cast<uint16_t>(20000 + i));
    ASSERT_EQ(qio_add_child(t, &k), 0);
    if (t->nbuckets == seen) continue;
    seen = t->nbuckets;
    ++doublings;
    SCOPED_TRACE("after doubling " + std::to_string(doublings) + " to " + std::to_string(seen) + " buckets");
    EXPECT_EQ(qio_get_child(t, &peer), &live);
    expect_routes(t, peer, &live, nullptr);
    // The address is the live session's: a second one is refused.
    EXPECT_EQ(qio_add_child(t, &next), EINVAL);
  }
  EXPECT_EQ(doublings, 3);
  EXPECT_EQ(t->nbuckets, first * 8);

  // The live session ends too: the address starts a new one, which again
  // stays found across the next doubling.
  qio_child_over(t, &live);
  EXPECT_EQ(qio_get_child(t, &peer), &live);  // the newest of the ended ones
  expect_routes(t, peer, nullptr, &live);
  ASSERT_EQ(qio_add_child(t, &next), 0);
  qio_child_took_address(t, &next);
  EXPECT_TRUE(qio_flag_test(&ended, QIO_F_CANCELLED));
  EXPECT_TRUE(qio_flag_test(&live, QIO_F_CANCELLED));
  expect_routes(t, peer, &next, nullptr);
  std::vector<qio_sock> more(t->nbuckets - t->count + 1);
  for (size_t i = 0; i < more.size(); ++i) {
    memset(&more[i], 0, sizeof more[i]);
    more[i].peer_addr = sdktest::v4("10.0.0.3", static_cast<uint16_t>(20000 + i));
    ASSERT_EQ(qio_add_child(t, &more[i]), 0);
  }
  EXPECT_EQ(t->nbuckets, first * 16);
  expect_routes(t, peer, &next, nullptr);

  // Removing the ended records leaves the live one in place.
  qio_rm_child(t, &ended);
  qio_rm_child(t, &live);
  EXPECT_EQ(qio_get_child(t, &peer), &next);
  qio_dispose_childinfo(t);
}

}  // namespace
