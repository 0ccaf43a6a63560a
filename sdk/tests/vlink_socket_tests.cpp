// vlink_socket_tests.cpp - virtual links in sessions over loopback: sessions
// received on one configured link share it and its queue model follows the
// bytes they carry; the sender's queue reports reach the peer's remote link;
// peer link parameters that cannot be modelled disable the link and its rate
// module.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl.h"
#include "quib_rate_api.h"
#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

constexpr uint64_t kCapacity = 50000000;  // bits per second

void link_conf(quibio_vlink_block* b, uint16_t id, const char* kbps, uint32_t qmax = 0, uint32_t qmin = 0) {
  b->enabled = 1;
  b->id = id;
  b->capacity_set = 1;
  b->capacity_src = 1;
  snprintf(b->capacity_kbps, sizeof b->capacity_kbps, "%s", kbps);
  b->qmax = qmax;
  b->qmin = qmin;
}

int set_conf(QIO_SOCKET s, const quibio_conf& conf) {
  return qio_setsockopt(s, QIO_SOL_QUIB, QIO_OPT_CONF, &conf, sizeof conf);
}

struct Flow {
  QIO_SOCKET c = QIO_INVALID_SOCKET, child = QIO_INVALID_SOCKET;
  uint64_t got = 0, mark = 0;
};

class VlinkSockets : public LibFixture {
 protected:
  void SetUp() override {
    LibFixture::SetUp();
    fini_budget_ms = 15000;
  }
  void TearDown() override {
    close_all();
    LibFixture::TearDown();
  }
  void close_all() {
    for (Flow& f : flows) {
      if (f.c) qio_close(f.c);
      if (f.child) qio_close(f.child);
    }
    flows.clear();
    if (l) qio_close(l);
    l = QIO_INVALID_SOCKET;
  }
  // n client sessions to one listener; the listener (and so its children)
  // gets server_conf, every client client_conf.
  void open(int n, const quibio_conf& server_conf, const quibio_conf& client_conf) {
    l = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_EQ(set_conf(l, server_conf), 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(qio_listen(l), 0);
    unsigned len = sizeof a;
    qio_getname(l, (sockaddr*)&a, &len);
    sockaddr_in to = loopback(ntohs(a.sin_port));
    flows.resize(n);
    for (Flow& f : flows) {
      f.c = qio_socket(AF_INET, SOCK_STREAM, 6);
      ASSERT_EQ(set_conf(f.c, client_conf), 0);
      ASSERT_EQ(qio_connect(f.c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
      f.child = accept_one(l);
      ASSERT_NE(f.child, QIO_INVALID_SOCKET);
    }
  }
  // Every client writes and every child reads, for ms; sample() runs every
  // 10 ms. A round writes at most 256 KiB to each client, far more than a
  // session carries between rounds, so the send queues still fill up: a
  // first round that filled each queue in turn (16 MiB each) took seconds
  // on a loaded machine and started the flows one after another. Each
  // round starts at the next flow: on a loaded machine this thread is
  // preempted within a round, and a fixed order would hand the first flow
  // the most room.
  template <class F>
  void pump(int ms, F sample) {
    static std::vector<uint8_t> out(64 * 1024, 0x5a);
    std::vector<uint8_t> in(256 * 1024);
    auto t0 = std::chrono::steady_clock::now();
    auto next = t0, last = t0;
    stalls.clear();
    for (size_t round = 0;; ++round) {
      auto now = std::chrono::steady_clock::now();
      // Before the end check: a stall that runs past the end counts too.
      const double gap = std::chrono::duration<double>(now - last).count();
      if (gap > 0.02) stalls.push_back({std::chrono::duration<double>(now - t0).count(), gap});
      last = now;
      if (now - t0 > std::chrono::milliseconds(ms)) break;
      for (size_t j = 0; j < flows.size(); ++j) {
        Flow& f = flows[(round + j) % flows.size()];
        for (int w = 0; w < 4 && qio_send(f.c, out.data(), (int)out.size()) > 0; ++w) {
        }
        int k;
        while ((k = qio_recv(f.child, in.data(), (int)in.size())) > 0) f.got += (uint64_t)k;
      }
      if (now >= next) {
        // Timed now, not at the round's start: the model drains by it.
        sample(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        next += std::chrono::milliseconds(10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Seconds in which the last pump() did not get to run (rounds more than
  // 20 ms apart): the machine, not the sessions, then set the pace.
  double stalled() const {
    double total = 0;
    for (const auto& [t, gap] : stalls) total += gap;
    return total;
  }
  QIO_SOCKET l = QIO_INVALID_SOCKET;
  std::vector<Flow> flows;
  std::vector<std::pair<double, double>> stalls;  // round start, gap before it (s)
};

class VlinkShare : public VlinkSockets, public ::testing::WithParamInterface<int> {};

TEST_P(VlinkShare, SessionsOnOneLinkSplitItAndTheQueueFollowsTheModel) {
  const int n = GetParam();
  quibio_conf server, client;
  quibio_conf_init(&server);
  quibio_conf_init(&client);
  link_conf(&server.vlink_rx, 7, "50000");
  const double QB = kCapacity * 100.0 / 8000.0 * 1.2;
  const double warm = 4.0, run = 10.0;
  // A run in which this thread was kept off the CPU for over a tenth of it
  // measured the machine: sessions left unfed or unread find the link empty
  // and their modules raise the rate, and after that the modules take
  // seconds to pull the sessions back to their shares, so a stall in the
  // warm-up still shows in the measured shares. Such a run is repeated
  // (three runs at most); when every run was starved, the shares are not
  // judged.
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_NO_FATAL_FAILURE(open(n, server, client));
    // An independent fluid queue: every payload byte the children
    // receive, drained at the capacity, held within the model's ceiling.
    double fluid = 0, last_t = 0, err_sum = 0, err_max = 0, fill_sum = 0;
    uint64_t counted = 0, samples = 0;
    uint16_t swarm = 0;
    // Shares are what each child read between two samples over the time
    // between them: under load the last sample of the warm-up can come well
    // before its end, and those bytes must not count as rate.
    double t_mark = 0, t_end = 0;
    std::vector<uint64_t> got_end(flows.size());
    pump((int)(run * 1000), [&](double t) {
      uint64_t bytes = 0;
      for (Flow& f : flows) {
        tv_mutex_acquire(&f.child->mutex);
        bytes += f.child->rx_counters.xfer_bytes + f.child->rx_counters.byt_tot;
        tv_mutex_release(&f.child->mutex);
      }
      fluid = std::min(QB, std::max(0.0, fluid + (double)(bytes - counted) - (t - last_t) * kCapacity / 8.0));
      counted = bytes;
      last_t = t;
      quib_vlink* link = &flows[0].child->rx.vl_local;
      vlinks_lock(&flows[0].child->mgr->vlinks);
      double q = (double)link->queue_bytes;
      float fill = link->ctx.fill;
      swarm = link->ctx.swarm_size;
      vlinks_unlock(&flows[0].child->mgr->vlinks);
      if (t < warm) {
        for (Flow& f : flows) f.mark = f.got;
        t_mark = t;
        return;
      }
      for (size_t i = 0; i < flows.size(); ++i) got_end[i] = flows[i].got;
      t_end = t;
      err_sum += std::fabs(q - fluid) / QB;
      err_max = std::max(err_max, std::fabs(q - fluid) / QB);
      fill_sum += fill;
      ++samples;
    });
    double sum = 0, sq = 0;
    std::string shares;
    for (size_t i = 0; i < flows.size() && samples > 0; ++i) {
      double m = (double)(got_end[i] - flows[i].mark) * 8 / (t_end - t_mark) / 1e6;
      shares += std::to_string(m).substr(0, 5) + " ";
      sum += m;
      sq += m * m;
    }
    const double jain = sq > 0 ? sum * sum / (n * sq) : 0;
    const double per_sample = samples > 0 ? 1.0 / (double)samples : 0;
    const double stalled_s = stalled();
    printf(
        "vlink %d sessions on 50 Mbit/s over loopback: %sMbit/s, total %.1f, Jain %.3f, mean fill %.2f, "
        "queue vs fluid model mean %.1f%%, worst %.1f%% of QB; test thread stalled %.2f s\n",
        n, shares.c_str(), sum, jain, fill_sum * per_sample, 100 * err_sum * per_sample, 100 * err_max,
        stalled_s);
    close_all();
    // Without a sample after the warm-up, a stall covered the measured time.
    const bool starved = stalled_s > 0.1 * run || samples == 0;
    if (starved && attempt < 3) continue;
    if (samples > 0) {
      EXPECT_EQ(swarm, n);
      // The pooled queue tracks the fluid queue of the same bytes. Idle,
      // the gap is 8-9% of the ceiling; a loaded machine delays samples and
      // widens it (16% seen), while a queue that ignored the model would be
      // far off.
      EXPECT_LT(err_sum / samples, 0.3);
    }
    if (starved)
      GTEST_SKIP() << "this thread was kept off the CPU in every run (" << stalled_s << " s of " << run
                   << " s in the last): the shares measured the machine";
    EXPECT_GE(jain, 0.9);
    // Together they use the link but stay near its capacity.
    EXPECT_GT(sum, 0.6 * kCapacity / 1e6);
    EXPECT_LT(sum, 1.15 * kCapacity / 1e6);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, VlinkShare, ::testing::Values(2, 4));

// A 0x67 update as the peer's control channel sends it.
std::vector<uint8_t> vlink_pdu(uint32_t fresh, uint16_t id, uint8_t enabled, uint64_t capacity) {
  std::vector<uint8_t> p(16 + 2 + 26, 0);
  p[0] = 'S';
  cmn_put_u32(p.data() + 4, fresh);
  cmn_put_u32(p.data() + 8, CTRL_M_VLINK);
  cmn_put_u32(p.data() + 12, fresh);
  p[16] = 0x67;
  p[17] = 28;
  for (int i = 0; i < 2; ++i) {
    uint8_t* r = p.data() + 18 + 13 * i;
    cmn_put_u16(r, id);
    r[2] = enabled;
    cmn_put_u16(r + 3, 1);
    cmn_put_u64(r + 5, capacity);
  }
  return p;
}

TEST_F(VlinkSockets, SenderQueueReportsReachThePeersRemoteLinkAndBadPeerParametersDisableIt) {
  quibio_conf server, client;
  quibio_conf_init(&server);
  quibio_conf_init(&client);
  link_conf(&client.vlink_tx, 9, "20000");
  ASSERT_NO_FATAL_FAILURE(open(1, server, client));
  Flow& f = flows[0];
  quib_rx* rx = &f.child->rx;
  // The receiver keeps the session within the client's link: only the
  // queue reports in the data headers tell it how full that link is.
  // Rate between two samples over the time between them, as above. A run
  // whose thread was kept off the CPU for a tenth of it measured the
  // machine: it is repeated (three runs at most) and, if every run was
  // starved, the rate is reported as not judged once the rest has run.
  const double run = 4.0;
  double stalled_s = 0;
  bool starved = true;
  for (int attempt = 1; attempt <= 3 && starved; ++attempt) {
    double t_mark = 0, t_end = 0;
    uint64_t got_end = 0;
    pump((int)(run * 1000), [&](double t) {
      if (t < 2.0) {
        f.mark = f.got;
        t_mark = t;
      } else {
        got_end = f.got;
        t_end = t;
      }
    });
    stalled_s = stalled();
    // No sample in the second half: the machine held this thread throughout.
    starved = t_end <= t_mark || stalled_s > 0.1 * run;
    const double mbps = t_end > t_mark ? (double)(got_end - f.mark) * 8 / (t_end - t_mark) / 1e6 : 0;
    printf("one session on the sender's 20 Mbit/s link: %.1f Mbit/s; test thread stalled %.2f s\n", mbps,
           stalled_s);
    if (!starved) {
      EXPECT_LT(mbps, 20 * 1.3);
      EXPECT_GT(mbps, 20 * 0.3);
    }
  }
  EXPECT_FALSE(log.has("received unexpected virtual queue tick", 1));
  tv_mutex_acquire(&f.child->mutex);
  ASSERT_TRUE(rx->vl_remote.conf.enabled);
  EXPECT_EQ(rx->vl_remote.conf.id, 9);
  EXPECT_EQ(rx->vl_remote.conf.capacity, 20000000u);
  ASSERT_NE(rx->vl_remote.rate_module, nullptr);
  tv_mutex_release(&f.child->mutex);

  // Peer parameters the model cannot use: the link and its module go off,
  // the rate keeps being computed from the other modules.
  const struct {
    const char* why;
    uint8_t enabled;
    uint64_t capacity;
  } cases[] = {{"capacity 0", 1, 0}, {"restored", 1, 20000000}, {"disabled by the peer", 0, 20000000}};
  for (const auto& k : cases) {
    tv_mutex_acquire(&f.child->mutex);
    auto pdu = vlink_pdu(f.child->ctrl.peer_fresh + 1, 9, k.enabled, k.capacity);
    struct timeval now;
    mgr_time(f.child->mgr, &now);
    EXPECT_EQ(ctrl_msg_parse(&f.child->ctrl, &now, pdu.data(), pdu.size()), 0) << k.why;
    bool on = k.enabled && k.capacity != 0;
    EXPECT_EQ(rx->vl_remote.conf.enabled, on ? 1 : 0) << k.why;
    auto* m = static_cast<quib_rate_module*>(rx->vl_remote.rate_module);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->enabled, on ? 1 : 0) << k.why;
    if (!on) {
      EXPECT_EQ(rx->vl_remote.ctx.fill, 0.0f) << k.why;
      EXPECT_EQ(rx->vl_remote.ctx.ql, 0.0f) << k.why;
    }
    rx_update_rate(rx, 1);
    EXPECT_GE(rx->rate, rx->params.min) << k.why;
    EXPECT_LE(rx->rate, rx->params.target) << k.why;
    tv_mutex_release(&f.child->mutex);
    pump(200, [&](double) {});
  }
  if (starved)
    GTEST_SKIP() << "the rate was not judged: this thread was kept off the CPU in every run (" << stalled_s
                 << " s of " << run << " s in the last)";
}

TEST_F(VlinkSockets, APeerLinkWithoutQueueRangeIsNeverModelled) {
  quibio_conf server, client;
  quibio_conf_init(&server);
  quibio_conf_init(&client);
  link_conf(&client.vlink_tx, 9, "20000", /*qmax*/ 10, /*qmin*/ 20);
  link_conf(&server.vlink_rx, 3, "50000");
  ASSERT_NO_FATAL_FAILURE(open(1, server, client));
  Flow& f = flows[0];
  pump(500, [&](double) {});
  tv_mutex_acquire(&f.child->mutex);
  EXPECT_FALSE(f.child->rx.vl_remote.conf.enabled);
  EXPECT_EQ(f.child->rx.vl_remote.rate_module, nullptr);
  // The local link is unaffected.
  EXPECT_TRUE(f.child->rx.vl_local.conf.enabled);
  EXPECT_NE(f.child->rx.vl_local.rate_module, nullptr);
  tv_mutex_release(&f.child->mutex);
  EXPECT_GT(f.got, 0u);
}

}  // namespace
