#pragma once
// Test support of the relay session tests: a small lane (accepts TCP on
// loopback onto a strand per connection and starts a session per connection,
// with the hooks a real lane installs), a capture of the "s2s" log, blocking
// loopback peers and a checksummed byte pattern. Everything is bounded by
// deadlines.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "quibio/adaptio/s2s/session.h"
#include "quibio/test/event_loop.h"
#include "quibio/test/log_capture.h"

namespace adaptio::s2s::test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

using quibio::test::CaptureSink;

// The capture of the "s2s" logger, installed before any session asks for it.
inline std::shared_ptr<CaptureSink> S2sLog() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("s2s", s);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return s;
  }();
  return sink;
}

// Lines of one session ("<uid>:...") that contain `text`; a trailing '$' in
// `text` asks for the line to end with it.
inline int CountLines(std::uint32_t uid, std::string text) {
  const std::string prefix = std::to_string(uid) + ":";
  const bool at_end = !text.empty() && text.back() == '$';
  if (at_end) text.pop_back();
  int n = 0;
  for (const auto& line : S2sLog()->Lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    auto rest = std::string_view(line).substr(prefix.size());
    bool hit = at_end ? rest.size() >= text.size() && rest.substr(rest.size() - text.size()) == text
                      : rest.find(text) != std::string_view::npos;
    n += hit ? 1 : 0;
  }
  return n;
}

// Waits until `done` holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An event loop run by a few threads for the duration of a test.
class Loop : public quibio::test::EventLoop {
 public:
  explicit Loop(int threads = 3) : EventLoop(threads) {}
};

// What the hooks saw, for all sessions of a lane.
struct HookRecord {
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<State>> states;
  std::map<std::uint32_t, std::vector<boost::system::error_code>> errors;
  std::atomic<long long> metric[6] = {};
  std::atomic<long long> active_peak{0};

  std::vector<State> StatesOf(std::uint32_t uid) {
    std::lock_guard lock(mutex);
    return states[uid];
  }
  std::vector<boost::system::error_code> ErrorsOf(std::uint32_t uid) {
    std::lock_guard lock(mutex);
    return errors[uid];
  }
  long long Metric(s2s::Metric m) const { return metric[static_cast<int>(m)].load(); }
};

// Accepts TCP on 127.0.0.1 and hands each connection, on a strand of its own,
// to `make` for a session; installs the hooks and starts it through the
// lane's manager, as the gateway's lanes do.
class TestLane {
 public:
  using MakeSession = std::function<std::shared_ptr<Session>(tcp::socket&&, SessionManager&)>;

  TestLane(boost::asio::io_context& io, MakeSession make)
      : record(std::make_shared<HookRecord>()),
        io_(io),
        make_(std::move(make)),
        acceptor_(boost::asio::make_strand(io), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    Accept();
  }
  ~TestLane() {
    boost::asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    manager.StopAll();
    EXPECT_TRUE(WaitFor([this] { return LiveSessions() == 0; })) << "sessions leaked";
    WaitFor([this] { return accept_done_.load(); }, 2s);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::size_t LiveSessions() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& w : sessions_) n += w.expired() ? 0 : 1;
    return n;
  }
  std::vector<std::uint32_t> Uids() {
    std::lock_guard lock(mutex_);
    return uids_;
  }
  std::shared_ptr<Session> Latest() {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back().lock();
  }

  SessionManager manager;
  std::shared_ptr<HookRecord> record;
  // Called too by every session's metrics hook (a bridge's handler).
  MetricsHandler bridge_metrics;

 private:
  void Accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](boost::system::error_code ec,
                                                                 tcp::socket s) {
      if (ec) {
        accept_done_ = true;
        return;
      }
      auto session = make_(std::move(s), manager);
      auto rec = record;
      session->error_handler = [rec](const std::shared_ptr<Session>& s, const boost::system::error_code& e) {
        std::lock_guard lock(rec->mutex);
        rec->errors[s->uid].push_back(e);
      };
      session->state_handler = [rec](const std::shared_ptr<Session>& s) {
        std::lock_guard lock(rec->mutex);
        rec->states[s->uid].push_back(s->state.load());
      };
      session->metrics_handler = [rec, also = bridge_metrics](const std::shared_ptr<Session>& s,
                                                              s2s::Metric m, long long v) {
        if (also) also(s, m, v);
        auto now = rec->metric[static_cast<int>(m)].fetch_add(v) + v;
        if (m == s2s::Metric::ActiveSessions && now > rec->active_peak) rec->active_peak = now;
      };
      {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
        uids_.push_back(session->uid);
      }
      manager.Start(session);
      Accept();
    });
  }

  boost::asio::io_context& io_;
  MakeSession make_;
  tcp::acceptor acceptor_;
  std::atomic<bool> accept_done_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::uint32_t> uids_;
};

// A deterministic byte stream and an order-sensitive checksum of it.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      p[i] = static_cast<std::uint8_t>(x_);
    }
  }

 private:
  std::uint64_t x_;
};

struct Checksum {
  std::uint64_t h = 1469598103934665603ull;
  std::uint64_t bytes = 0;
  void Add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    bytes += n;
  }
  bool operator==(const Checksum&) const = default;
};

inline Checksum PatternChecksum(std::uint64_t seed, std::size_t total) {
  Pattern p(seed);
  Checksum c;
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min(buf.size(), total - done);
    p.Fill(buf.data(), n);
    c.Add(buf.data(), n);
    done += n;
  }
  return c;
}

// Blocking socket helpers for the peers; the socket has SO_RCVTIMEO/SNDTIMEO
// so a stuck relay fails the test instead of hanging it.
inline void SetTimeouts(tcp::socket& s, int seconds = 20) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void SendPattern(tcp::socket& s, std::uint64_t seed, std::size_t total) {
  Pattern p(seed);
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min(buf.size(), total - done);
    p.Fill(buf.data(), n);
    boost::asio::write(s, boost::asio::buffer(buf.data(), n));
    done += n;
  }
}

// Reads until end of stream (or an error) and returns what arrived.
inline Checksum ReceiveAll(tcp::socket& s, boost::system::error_code* end = nullptr) {
  Checksum c;
  std::vector<std::uint8_t> buf(1 << 16);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    c.Add(buf.data(), n);
  }
  if (end) *end = ec;
  return c;
}

// Reads until the stream ends or fails; `end` tells which (eof for a clean end).
inline std::string ReadToEnd(tcp::socket& s, boost::system::error_code& end) {
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), end);
    if (end) break;
    out.append(buf, n);
  }
  return out;
}

inline std::string ReadToEnd(tcp::socket& s) {
  boost::system::error_code ignored;
  return ReadToEnd(s, ignored);
}

// A plain TCP server on 127.0.0.1 that runs `serve` for each connection on a
// thread of its own, until destroyed.
class BlockingServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit BlockingServer(Serve serve)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        SetTimeouts(s);
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, sock = std::move(s)]() mutable { serve_(sock); });
        ++accepted;
      }
    });
  }
  ~BlockingServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::atomic<int> accepted{0};

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

inline tcp::socket Connect(const tcp::endpoint& to) {
  static boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(to);
  SetTimeouts(s);
  return s;
}

// A loopback port on which nothing listens (bound, never listening).
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }
  tcp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
};

}  // namespace adaptio::s2s::test
