// The report lines and the statistics record taken from a live session on
// loopback.
#include "session_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "session_helpers.h"
#include "sock.h"

namespace {

using sdktest::LibFixture;

// Checks the session report lines and the statistics record against a live client, listener and
// accepted child over loopback. SetUp connects the sockets and keeps the listener's port, which
// the tests expect to find as the client's peer port. Each test calls the log or format functions
// with that socket's mutex held, then searches the captured log or the filled buffer after
// releasing it.
class SessionLogSock : public LibFixture {
 protected:
  void SetUp() override {
    LibFixture::SetUp();
    uint16_t port = 0;
    l = listener(&port);
    c = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(c, QIO_INVALID_SOCKET);
    sockaddr_in to = sdktest::loopback(port);
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    a = accept_one(l);
    ASSERT_NE(a, QIO_INVALID_SOCKET);
    lport = port;
  }
  // The sockets close before the base TearDown, which stops the library and compares descriptor
  // and thread counts with those from before the start. The null checks cover a SetUp that stopped
  // at a failed assertion and left some handles unset.
  void TearDown() override {
    if (a) qio_close(a);
    if (c) qio_close(c);
    if (l) qio_close(l);
    LibFixture::TearDown();
  }
  QIO_SOCKET l = nullptr, c = nullptr, a = nullptr;
  uint16_t lport = 0;
};

TEST_F(SessionLogSock, StartLinesDescribeTheSession) {
  // The sessions log their own "Start" lines at duplex; this one is told
  // apart by its event word and the client's prefix.
  log.clear();
  tv_mutex_acquire(&c->mutex);
  quib_sess_log(c, "Probe");
  tv_mutex_release(&c->mutex);
  std::string pfx = c->prefix;
  std::string want = pfx + "QUIB Probe uuid=" + std::string(opts_uuid_str(&c->opts)) +
                     " role=client status= local=127.0.0.1:";
  EXPECT_EQ(log.count(want, 3), 1);
  // Counting again without the prefix shows that the one line found above is the only Probe line,
  // so the call did not also log for another socket.
  EXPECT_EQ(log.count("QUIB Probe uuid=", 3), 1);
  std::string peer = " peer=127.0.0.1:" + std::to_string(lport) + " os=\"";
  std::string tail = " ver=1.0.0.434 peeros=\"";
  std::string proto = " proto_sess=200bf proto_udp=40000 proto_bwmeas=0 proto_data=40000";
  for (const std::string& part : {peer, tail, proto}) EXPECT_GE(log.count(part, 3), 1) << part;
  EXPECT_GE(log.count(pfx + "QUIB Param(rx/tx) target=", 3), 1);
  EXPECT_GE(log.count(" vl_local=0/0 vlink_remote=0/0 vl_sess_id=0 proxy_ip= rc_alg=", 3), 1);

  tv_mutex_acquire(&a->mutex);
  quib_sess_log(a, nullptr);
  tv_mutex_release(&a->mutex);
  EXPECT_EQ(log.count(std::string(a->prefix) + "QUIB - uuid=" + std::string(opts_uuid_str(&a->opts)) +
                          " role=server status= ",
                      3),
            1);
}

TEST_F(SessionLogSock, StatisticsLinesAndRecord) {
  char buf[QUIB_STATS_LINE_SIZE];
  tv_mutex_acquire(&c->mutex);
  quib_tx_stats_to_str(c, 0, buf, sizeof buf);
  std::string tx = buf;
  quib_rx_stats_to_str(c, 0, buf, sizeof buf);
  std::string rx = buf;
  tv_mutex_release(&c->mutex);
  for (const char* part : {"Sender bl t/o/r/dl=", " ctl bs=", " rex b/r/n=", " r_ott q/s/n=0/0/0 ",
                           " rate t/m/c=", " prog t/f/e/lo/hi/e="})
    EXPECT_NE(tx.find(part), std::string::npos) << part << " in " << tx;
  EXPECT_EQ(tx.rfind("Sender bl t/o/r/dl=", 0), 0u);
  EXPECT_EQ(rx.rfind("Receiver bl t/o/r/d/ts=", 0), 0u) << rx;

  quib_stats_record r{};
  // One byte less than the record is refused with EINVAL. A buffer 8 bytes too long is accepted,
  // and len comes back cut to the 56 bytes of the record.
  int len = sizeof r - 1;
  EXPECT_EQ(quib_stats_get(c, &r, &len), EINVAL);
  len = sizeof r + 8;
  ASSERT_EQ(quib_stats_get(c, &r, &len), 0);
  EXPECT_EQ(len, static_cast<int>(sizeof r));
  EXPECT_EQ(sizeof r, 56u);
  EXPECT_EQ(r.dgram, c->hdr_size + c->in_block);
}

// Enabled virtual links print their capacity, disabled ones 0 (Param
// line) or the receive target (receiver rates).
TEST_F(SessionLogSock, EnabledVirtualLinksShowTheirCapacity) {
  tv_mutex_acquire(&c->mutex);
  // The links belong to a running session, so whole copies are kept and put back before the mutex
  // is released; the session's threads then can't take the mutex and find the test's values.
  const quib_vlink saved[4] = {c->rx.vl_local, c->tx.vl_local, c->rx.vl_remote, c->tx.vl_remote};
  c->rx.vl_local.conf.enabled = 1;
  c->rx.vl_local.conf.capacity = 50000000;
  c->tx.vl_remote.conf.enabled = 1;
  c->tx.vl_remote.conf.capacity = 20000000;
  c->rx.vl_remote.conf.enabled = 0;
  c->rx.vl_remote.conf.capacity = 70000000;  // disabled: not shown
  c->tx.vl_local.conf.enabled = 0;
  log.clear();
  quib_sess_log(c, "Probe");
  char buf[QUIB_STATS_LINE_SIZE];
  quib_rx_stats_to_str(c, 0, buf, sizeof buf);
  std::string rx = buf;
  // Read under the same lock as the formatted text, so that the rate expected below is the one the
  // line was made from.
  uint64_t target = c->rx.params.target;
  c->rx.vl_local = saved[0];
  c->tx.vl_local = saved[1];
  c->rx.vl_remote = saved[2];
  c->tx.vl_remote = saved[3];
  tv_mutex_release(&c->mutex);
  EXPECT_GE(log.count(" vl_local=50000000/0 vlink_remote=0/20000000 vl_sess_id=0", 3), 1) << log.all();
  auto rate = [](uint64_t bps) {
    const char* unit = "";
    double v = quib_rate_scale(bps, &unit);
    char b[64];
    snprintf(b, sizeof b, "%0.2f%sbps", v, unit);
    return std::string(b);
  };
  // The local link is enabled and shows its 50000000; the remote one is disabled, so the target
  // stands in its place and not the 70000000 set above.
  EXPECT_NE(rx.find("/" + rate(50000000) + "/" + rate(target) + " prog"), std::string::npos) << rx;
}

}  // namespace
