// Many sessions opened at once against one listener, as a gateway's quib
// lane sees them: every client connects without blocking, the listener
// creates and hands out one child per client, and set-up leaves no
// per-session retransmission storage behind (the listener builds children
// on its one receive thread, so every byte allocated there delays the other
// peers' handshakes). The open time is recorded, not checked.
#include <fcntl.h>

#include <chrono>
#include <vector>

#include "rbt.h"
#include "session_helpers.h"
#include "sock.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

class OpenMany : public LibFixture {};

bool holds_rex_storage(const qio_sock* s) {
  return s->rx.rex.pages != nullptr || s->rx.rex.slots != nullptr || (s->tx.tree && s->tx.tree->pool);
}

TEST_F(OpenMany, ABurstOfClientsAllOpenAndNoneHoldsRetransmissionStorage) {
  tv_log_set_level(2);
  constexpr int kClients = 100;
  uint16_t port = 0;
  QIO_SOCKET l = listener(&port);
  std::vector<QIO_SOCKET> clients(kClients), children;
  const auto t0 = Clock::now();
  for (auto& c : clients) {
    c = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(c, QIO_INVALID_SOCKET);
    ASSERT_EQ(qio_fcntl(c, F_SETFL, O_NONBLOCK), 0);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), -1);
    ASSERT_EQ(qio_errno(), EINPROGRESS);
  }
  std::vector<bool> open(kClients);
  int opened = 0;
  const auto end = t0 + std::chrono::seconds(120);  // bounds a hang only
  std::vector<pollfd> p{{qio_system_fd(l), POLLIN, 0}};
  for (auto c : clients) p.push_back({qio_system_fd(c), POLLOUT, 0});
  while ((opened < kClients || (int)children.size() < kClients) && Clock::now() < end) {
    poll(p.data(), p.size(), 100);
    if (p[0].revents & POLLIN) {
      while (QIO_SOCKET c = qio_accept(l, nullptr, nullptr)) children.push_back(c);
    }
    for (int i = 0; i < kClients; ++i) {
      if (open[i] || !(p[i + 1].revents & POLLOUT)) continue;
      int err = -1, len = sizeof err;
      ASSERT_EQ(qio_getsockopt(clients[i], SOL_SOCKET, SO_ERROR, &err, &len), 0);
      EXPECT_EQ(err, 0) << "client " << i;
      open[i] = true;
      p[i + 1].events = 0;
      ++opened;
    }
  }
  RecordProperty("open_seconds", std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()));
  EXPECT_EQ(opened, kClients);
  EXPECT_EQ((int)children.size(), kClients);
  int holding = 0;
  for (auto c : clients) holding += holds_rex_storage(c);
  for (auto c : children) holding += holds_rex_storage(c);
  EXPECT_EQ(holding, 0) << "sessions that lost nothing hold retransmission storage";

  for (auto c : clients) qio_close(c);
  for (auto c : children) qio_close(c);
  qio_close(l);
  // Both ends of every session close at once: the close exchanges of 200
  // sockets run in the stop's final cycles.
  fini_budget_ms = 30000;
}

}  // namespace
