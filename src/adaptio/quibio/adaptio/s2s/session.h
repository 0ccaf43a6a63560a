#pragma once
// The transport-independent part of a relay session (number, state, byte
// counters with a two-second window, the three hooks) and the per-bridge
// SessionManager that keeps live sessions alive.
//
// Threads: a session's handlers and its Stop run one at a time on its
// connection's strand (each handler holding the session through
// shared_from_this); state and counters are atomic only because the statistics
// are read off that strand. The manager is called from lanes (strands), from
// session handlers and from whoever stops a bridge (REST or signal threads).
// No outside input reaches this file directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "quibio/asio/format.h"

namespace adaptio::s2s {

enum class State : std::uint8_t { Closed = 0, Connecting = 1, Open = 2, HalfClosed = 3 };

// What a session reports to its metrics hook, always with a signed value.
enum class Metric : std::uint8_t {
  DownstreamSent = 0,      // bytes written to the client side
  DownstreamReceived = 1,  // bytes read from the client side
  UpstreamSent = 2,        // bytes written to the forward side
  UpstreamReceived = 3,    // bytes read from the forward side
  ActiveSessions = 4,      // +1 on Open, -1 when an Open/HalfClosed session closes
  Errors = 5,              // +1 per failure reported through HandleError
};

class Session;
class SessionManager;

// Hooks; an empty one is not called. They run on the session's strand (or in
// Stop) and may run after SessionManager::StopAll has returned, until the last
// cancelled operation of a stopped session has completed: capture only what
// stays alive that long.
using StateHandler = std::function<void(const std::shared_ptr<Session>&)>;
using ErrorHandler = std::function<void(const std::shared_ptr<Session>&, const boost::system::error_code&)>;
using MetricsHandler = std::function<void(const std::shared_ptr<Session>&, Metric, long long)>;

// Byte counters of one side of a session.
struct DirectionStats {
  bool shut = false;                          // this side's sending direction was half-closed; strand only
  std::atomic<std::uint64_t> sent{0};         // bytes written to this side
  std::atomic<std::uint64_t> received{0};     // bytes read from this side
  std::atomic<std::uint64_t> window_sent{0};  // bytes written in the current window
  std::atomic<std::uint64_t> last_window_sent{0};  // window_sent of the previous window
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using clock = std::chrono::steady_clock;

  explicit Session(SessionManager& manager);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session();

  // Records start_time. Called through SessionManager::Start only.
  virtual void Start();
  // Ends the session; the base does nothing. Called through the manager only,
  // on the session's own executor.
  virtual void Stop();
  // Runs Stop on the session's own executor (in place when already there), so
  // a stop from another thread never meets a running handler. The base calls
  // Stop directly.
  virtual void RequestStop();

  // Process-wide session number: 1, 2, ...; wraps to 0 after 2^32-1.
  static std::uint32_t NextUID();

  StateHandler state_handler;
  ErrorHandler error_handler;
  MetricsHandler metrics_handler;

  const std::uint32_t uid;
  std::atomic<State> state{State::Closed};
  DirectionStats downstream_stats;
  DirectionStats upstream_stats;

  // Reporting helpers; zero while Closed/Connecting or under one second.
  clock::duration elapsed_time() const;
  std::uint64_t downstream_bps() const;
  std::uint64_t upstream_bps() const;
  std::uint64_t downstream_instant_bps() const;
  std::uint64_t upstream_instant_bps() const;
  // Rolls both directions' windows when `now` is more than window_length past
  // window_start. Strand only.
  void UpdateWindow(clock::time_point now);

 protected:
  // Sets the state, reports ActiveSessions on entering Open and on closing an
  // Open/HalfClosed session, then calls the state hook (on every call).
  void ChangeState(State new_state);
  // Reports a failed code (error hook, Errors +1), then stops the session
  // through its manager whatever the code. A session reports one error at
  // most: the operations its stop cancels, and those that failed with it and
  // complete after it, only stop it again. Strand only.
  void HandleError(boost::system::error_code ec);
  // The stop comes from a failure (or a side's reset): the TCP sides are
  // reset rather than ended, so neither peer takes a cut stream for a whole
  // one. Strand only.
  bool abort_on_stop = false;
  void UpdateDownstreamSent(std::size_t n);
  void UpdateUpstreamSent(std::size_t n);
  void UpdateDownstreamReceived(std::size_t n);
  void UpdateUpstreamReceived(std::size_t n);
  // SessionManager::Stop on this session, through the shared registry.
  void StopThroughManager();

  clock::time_point start_time{};
  clock::time_point window_start{};  // strand only
  const std::chrono::nanoseconds window_length{std::chrono::seconds(2)};

 private:
  struct Registry;
  friend class SessionManager;
  void UpdateSent(DirectionStats& stats, std::size_t n, Metric metric);
  void Report(Metric metric, long long value);

  // Shared with the manager, so a session whose bridge is already gone can
  // still deregister itself from its late handlers.
  std::shared_ptr<Registry> manager;
  bool error_reported = false;  // strand only
};

// Bytes times 8 per whole second of `duration`; 0 under one second.
std::uint64_t ComputeBitsPerSecond(std::uint64_t bytes, std::chrono::nanoseconds duration);

// "Closed", "Connecting", "Open", "HalfClosed"; std::logic_error otherwise.
std::ostream& operator<<(std::ostream& out, State state);

// The live sessions of one bridge. Each registered session is held by one
// reference until it is stopped. The set itself is shared with the sessions
// (see Session::manager), so destroying the manager while stopped sessions
// still have handlers queued is safe. A copy is another handle on the same
// set (a lane keeps one), never a second set.
//
// Generations: StopAll and NewGeneration each open a new one. A caller that
// read generation() before a stop and starts its session after it is refused,
// so no session slips in behind a stop, whatever thread each runs on.
class SessionManager {
 public:
  SessionManager();
  SessionManager(const SessionManager&) = default;
  SessionManager& operator=(const SessionManager&) = default;
  ~SessionManager();

  // Registers the session (no change when already there), then calls its
  // Start outside the lock. An exception from Start propagates; the session
  // stays registered until stopped.
  void Start(const std::shared_ptr<Session>& session);
  // As Start, only while the generation is still `generation`; otherwise the
  // session is neither registered nor started. Returns whether it started.
  bool Start(const std::shared_ptr<Session>& session, std::uint64_t generation);
  // The current generation. Any thread.
  std::uint64_t generation() const;
  // Opens a new generation without stopping anything. Any thread.
  void NewGeneration();
  // Has the session's Stop run on its own executor (in place when already
  // there, queued otherwise), then drops the manager's reference. Any thread.
  void Stop(const std::shared_ptr<Session>& session);
  // Asks every registered session to stop on its own executor and drops all
  // references; returns without waiting for the stops to run. Any thread.
  void StopAll();
  // Number of registered sessions.
  std::size_t size() const;

 private:
  friend class Session;
  std::shared_ptr<Session::Registry> registry;
};

}  // namespace adaptio::s2s

// State prints as a string field: fill, alignment, width and precision apply.
template <>
struct fmt::formatter<adaptio::s2s::State> : quibio::asio::StringFieldFormatter {
  static constexpr const char* Name(adaptio::s2s::State state) {
    switch (state) {
      case adaptio::s2s::State::Closed: return "Closed";
      case adaptio::s2s::State::Connecting: return "Connecting";
      case adaptio::s2s::State::Open: return "Open";
      case adaptio::s2s::State::HalfClosed: return "HalfClosed";
    }
    return "Closed";
  }
  template <typename FormatContext>
  auto format(adaptio::s2s::State state, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(Name(state), ctx);
  }
};
