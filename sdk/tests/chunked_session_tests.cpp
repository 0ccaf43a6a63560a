// chunked_session_tests.cpp - sessions whose data moves through the
// application's chunk callbacks (option 37) instead of the byte stream:
// a byte-exact transfer over loopback, the byte counters of the receiver,
// the refused byte-stream calls, and a far block number handed to a
// chunked receiver.
//
// QIO_CHUNK_TEST_BYTES sets the transfer size (e.g. 268435456 for 256 MiB);
// the default keeps sanitizer runs short.
#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chunker.h"
#include "rx.h"
#include "session_helpers.h"
#include "sock.h"

using namespace sdktest;

namespace {

uint8_t byte_at(uint64_t off) { return static_cast<uint8_t>((off * 2654435761u) >> 13 ^ off); }

// A callback record with a way back to its application.
struct Hook {
  qio_vio vio;
  void* app;
};

// Sending application: `total` bytes of byte_at() in chunks, made on get
// and dropped on put. Called on the manager's threads.
struct Sender {
  Hook hook{};
  uint64_t total;
  uint32_t chunk;
  std::mutex m;
  std::map<uint64_t, std::pair<std::unique_ptr<qio_vio_buf>, std::vector<uint8_t>>> held;
  std::atomic<uint64_t> puts{0}, short_puts{0};

  Sender(uint64_t t, uint32_t c) : total(t), chunk(c) {
    hook.app = this;
    hook.vio.chunk_size = c;
    hook.vio.get = [](qio_vio* v, qio_vio_chunk* c) { return of(v)->get(c); };
    hook.vio.put = [](qio_vio* v, qio_vio_chunk* c) { return of(v)->put(c); };
  }
  static Sender* of(qio_vio* v) { return static_cast<Sender*>(reinterpret_cast<Hook*>(v)->app); }
  uint64_t chunks() const { return (total + chunk - 1) / chunk; }
  int get(qio_vio_chunk* c) {
    std::lock_guard<std::mutex> g(m);
    uint64_t off = c->index * chunk;
    uint64_t len = off < total ? std::min<uint64_t>(chunk, total - off) : 0;
    auto& h = held[c->index];
    h.second.resize(len);
    for (uint64_t i = 0; i < len; ++i) h.second[i] = byte_at(off + i);
    h.first = std::make_unique<qio_vio_buf>();
    h.first->data = h.second.data();
    h.first->len = len;
    c->buf = h.first.get();
    return c->index + 1 >= chunks() ? EEND : 0;
  }
  int put(qio_vio_chunk* c) {
    std::lock_guard<std::mutex> g(m);
    // A chunk handed back unfinished comes back with length 0.
    uint64_t off = c->index * chunk;
    uint64_t want = off < total ? std::min<uint64_t>(chunk, total - off) : 0;
    if (c->buf == nullptr || c->buf->len != want) ++short_puts;
    held.erase(c->index);
    ++puts;
    return 0;
  }
};

// Receiving application: a buffer per chunk, checked against byte_at() when
// handed back, then dropped.
struct Receiver {
  Hook hook{};
  uint32_t chunk;
  std::mutex m;
  std::map<uint64_t, std::pair<std::unique_ptr<qio_vio_buf>, std::vector<uint8_t>>> held;
  std::atomic<uint64_t> gets{0}, delivered{0}, bad{0}, eos{0};

  explicit Receiver(uint32_t c) : chunk(c) {
    hook.app = this;
    hook.vio.chunk_size = c;
    hook.vio.get = [](qio_vio* v, qio_vio_chunk* c) { return of(v)->get(c); };
    hook.vio.put = [](qio_vio* v, qio_vio_chunk* c) { return of(v)->put(c); };
  }
  static Receiver* of(qio_vio* v) { return static_cast<Receiver*>(reinterpret_cast<Hook*>(v)->app); }
  int get(qio_vio_chunk* c) {
    std::lock_guard<std::mutex> g(m);
    auto& h = held[c->index];
    h.second.assign(chunk, 0);
    h.first = std::make_unique<qio_vio_buf>();
    h.first->data = h.second.data();
    h.first->len = chunk;
    c->buf = h.first.get();
    ++gets;
    return 0;
  }
  int put(qio_vio_chunk* c) {
    std::lock_guard<std::mutex> g(m);
    if (c == nullptr) {
      ++eos;
      return 0;
    }
    uint64_t off = c->index * chunk;
    for (uint64_t i = 0; i < c->buf->len; ++i)
      if (c->buf->data[i] != byte_at(off + i)) ++bad;
    delivered += c->buf->len;
    held.erase(c->index);
    return 0;
  }
};

class ChunkedSession : public LibFixture {
 protected:
  void SetUp() override {
    LibFixture::SetUp();
    fini_budget_ms = 10000;
  }
  // The applications outlive the library: a failed test's sessions still
  // call them until qio_lib_fini.
  void TearDown() override {
    close_all();
    LibFixture::TearDown();
  }
  // A listener whose children receive into rx, and a client connected to
  // it that sends from tx.
  void connect(Sender* tx, Receiver* rx) {
    uint16_t port = 0;
    l = qio_socket(AF_INET, SOCK_STREAM, 6);
    ASSERT_NE(l, QIO_INVALID_SOCKET);
    void* lv[2] = {nullptr, &rx->hook.vio};
    ASSERT_EQ(qio_setsockopt(l, QIO_SOL_QUIB, QIO_OPT_VIOS, lv, sizeof lv), 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(qio_bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(qio_listen(l), 0);
    unsigned len = sizeof a;
    qio_getname(l, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    c = qio_socket(AF_INET, SOCK_STREAM, 6);
    void* cv[2] = {&tx->hook.vio, nullptr};
    ASSERT_EQ(qio_setsockopt(c, QIO_SOL_QUIB, QIO_OPT_VIOS, cv, sizeof cv), 0);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(qio_connect(c, (sockaddr*)&to, sizeof to), 0) << qio_errno();
    child = accept_one(l);
    ASSERT_NE(child, QIO_INVALID_SOCKET);
  }
  template <class F>
  static bool wait_for(F done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void close_all() {
    if (c) qio_close(c);
    if (child) qio_close(child);
    if (l) qio_close(l);
    c = child = l = QIO_INVALID_SOCKET;
  }
  QIO_SOCKET l = QIO_INVALID_SOCKET, c = QIO_INVALID_SOCKET, child = QIO_INVALID_SOCKET;
  std::unique_ptr<Sender> txp;
  std::unique_ptr<Receiver> rxp;
};

TEST_F(ChunkedSession, CallbacksMoveEveryByteAndTheStreamCallsAreRefused) {
  uint64_t total = 32ull * 1024 * 1024 + 4321;  // a short last chunk
  if (const char* e = getenv("QIO_CHUNK_TEST_BYTES")) total = strtoull(e, nullptr, 10);
  const uint32_t kChunk = 1024 * 1024;
  txp = std::make_unique<Sender>(total, kChunk);
  rxp = std::make_unique<Receiver>(kChunk);
  Sender& tx = *txp;
  Receiver& rx = *rxp;
  ASSERT_NO_FATAL_FAILURE(connect(&tx, &rx));

  char buf[16] = {};
  for (QIO_SOCKET s : {c, child}) {
    EXPECT_EQ(qio_send(s, buf, sizeof buf), -1);
    EXPECT_EQ(qio_errno(), EOPNOTSUPP);
    EXPECT_EQ(qio_recv(s, buf, sizeof buf), -1);
    EXPECT_EQ(qio_errno(), EOPNOTSUPP);
  }

  int budget_ms = getenv("QIO_CHUNK_TEST_BYTES") ? 600000 : 60000;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return rx.eos.load() != 0; }, budget_ms))
      << "delivered " << rx.delivered.load() << " of " << total;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("chunked transfer: %llu bytes in %.2f s (%.1f Mbit/s)\n", (unsigned long long)total, s,
         (double)total * 8 / s / 1e6);
  EXPECT_EQ(rx.delivered.load(), total);
  EXPECT_EQ(rx.bad.load(), 0u);
  EXPECT_EQ(rx.eos.load(), 1u);
  EXPECT_EQ(rx.gets.load(), tx.chunks());
  // Every chunk comes back to the sender whole once the peer has it.
  ASSERT_TRUE(wait_for([&] { return tx.puts.load() == tx.chunks(); }, 10000)) << tx.puts.load();
  EXPECT_EQ(tx.short_puts.load(), 0u);
  // The receiver counts the bytes copied into the application's buffers.
  tv_mutex_acquire(&child->mutex);
  EXPECT_EQ(child->rx_counters.byte_used, total);
  EXPECT_GE(child->rx_counters.byt_tot, total);
  tv_mutex_release(&child->mutex);
  close_all();
}

TEST_F(ChunkedSession, AFarBlockNumberIsRefusedWithoutAskingForChunks) {
  const uint64_t total = 2ull * 1024 * 1024;
  const uint32_t kChunk = 64 * 1024;
  txp = std::make_unique<Sender>(total, kChunk);
  rxp = std::make_unique<Receiver>(kChunk);
  Sender& tx = *txp;
  Receiver& rx = *rxp;
  ASSERT_NO_FATAL_FAILURE(connect(&tx, &rx));
  ASSERT_TRUE(wait_for([&] { return rx.delivered.load() > 0; }, 20000));

  // A data datagram about 2^31 blocks beyond the highest seen, handed to
  // the chunked receiver as the dispatcher would.
  tv_mutex_acquire(&child->mutex);
  uint64_t gets_before = rx.gets.load();
  const uint64_t widened = child->rx.blockno.high;
  uint64_t far = child->rx.blockno.high + 0x7FFFFF00ull;
  cmn_dg* dg = cmn_dg_alloc(child, 0x58, 0);
  ASSERT_NE(dg, nullptr);
  cmn_put_u32(dg->start + 4, (uint32_t)far);
  uint8_t payload[64] = {};
  cmn_dg_put(dg, payload, sizeof payload);
  dg->rx_tick = mgr_tick(child->mgr);
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  EXPECT_EQ(rx_handle_pkt(&child->rx, &replies, dg), 0);
  cmn_dg_free(dg);
  cmn_dg_list_free(&replies);
  EXPECT_EQ(rx.gets.load(), gets_before);
  EXPECT_EQ(child->cnk->rx.far_claims, 1u);
  // Nor does it move the widening of the peer's later block numbers.
  EXPECT_EQ(child->rx.blockno.high, widened);
  // Losses are registered only up to the adapter's bound.
  uint64_t per_chunk = cnk_blocks_per_chunk(child->in_block, kChunk);
  EXPECT_LE(child->rx.high_mark, child->cnk->rx.base + CNK_RX_AHEAD_BYTES / child->in_block + per_chunk);
  EXPECT_FALSE(qio_flag_test(child, QIO_F_ENDED));
  tv_mutex_release(&child->mutex);

  // The session goes on and still delivers every byte.
  ASSERT_TRUE(wait_for([&] { return rx.eos.load() != 0; }, 30000)) << rx.delivered.load();
  EXPECT_EQ(rx.delivered.load(), total);
  EXPECT_EQ(rx.bad.load(), 0u);
  close_all();
}

}  // namespace
