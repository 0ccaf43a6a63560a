// Session base and SessionManager. Runs on session strands and on the threads
// that stop bridges; see session.h for the locking rules.
#include "quibio/adaptio/s2s/session.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace adaptio::s2s {

// Carries the bookkeeping of relay sessions: which are live, what state each is in, how many bytes
// moved and who is told. SessionManager::Start puts a session into the shared set and starts it;
// it leaves through Registry::Stop or StopAll. State changes, errors and byte counts flow from the
// session's handlers to its hooks, and an error ends in Registry::Stop. The mutex is not
// recursive, so a start runs after it is released.
struct Session::Registry {
  std::mutex mutex;  // guards sessions and the changes of generation
  std::set<std::shared_ptr<Session>> sessions;
  // Changed only with the mutex held; read without it by callers that only
  // want an early answer.
  std::atomic<std::uint64_t> generation{0};

  // The stop runs on the session's strand: in place from its own handlers,
  // queued from anywhere else.
  static void Stop(Registry& registry, const std::shared_ptr<Session>& session) {
    // Called with the mutex free: a stop that runs in place can reach a hook, and a hook that asks
    // the manager for size() would lock the same mutex.
    session->RequestStop();
    std::lock_guard lock(registry.mutex);
    // Erasing an absent session does nothing, so repeated stops are harmless. The caller's
    // reference keeps the session from being destroyed under the lock.
    registry.sessions.erase(session);
  }
};

Session::Session(SessionManager& manager) : uid(NextUID()), manager(manager.registry) {}

Session::~Session() = default;

void Session::Start() { start_time = clock::now(); }

void Session::Stop() {}

void Session::RequestStop() { Stop(); }

std::uint32_t Session::NextUID() {
  static std::atomic<std::uint32_t> counter{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because only
  // uniqueness matters.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Session::Report(Metric metric, long long value) {
  if (metrics_handler) metrics_handler(shared_from_this(), metric, value);
}

void Session::ChangeState(State new_state) {
  auto self = shared_from_this();
  // The previous state decides the -1: Connecting to Closed reports nothing, while Open,
  // HalfClosed, Closed reports +1 and then -1. The +1 is not checked against it, so entering Open
  // twice would count twice.
  State previous = state.exchange(new_state);
  if (metrics_handler) {
    if (new_state == State::Open) {
      metrics_handler(self, Metric::ActiveSessions, 1);
    } else if (new_state == State::Closed && (previous == State::Open || previous == State::HalfClosed)) {
      metrics_handler(self, Metric::ActiveSessions, -1);
    }
  }
  if (state_handler) state_handler(self);
}

void Session::HandleError(boost::system::error_code ec) {
  auto self = shared_from_this();
  // Set before the stop below, because Stop reads it to choose between a reset and an orderly
  // close.
  if (ec.failed()) abort_on_stop = true;
  // The exchange runs only for a failed code, so a stop with a success code does not use up the
  // single report.
  if (ec.failed() && !std::exchange(error_reported, true)) {
    if (error_handler) error_handler(self, ec);
    if (metrics_handler) metrics_handler(self, Metric::Errors, 1);
  }
  Registry::Stop(*manager, self);
}

void Session::StopThroughManager() { Registry::Stop(*manager, shared_from_this()); }

void Session::UpdateWindow(clock::time_point now) {
  // Sends roll the window before adding their bytes, so a window holds only bytes sent within
  // window_length of its start, however late the next send comes.
  if (now - window_start > window_length) {
    downstream_stats.last_window_sent.store(downstream_stats.window_sent.load());
    downstream_stats.window_sent.store(0);
    upstream_stats.last_window_sent.store(upstream_stats.window_sent.load());
    upstream_stats.window_sent.store(0);
    window_start = now;
  }
}

void Session::UpdateSent(DirectionStats& stats, std::size_t n, Metric metric) {
  UpdateWindow(clock::now());
  stats.window_sent.fetch_add(n);
  stats.sent.fetch_add(n);
  Report(metric, static_cast<long long>(n));
}

void Session::UpdateDownstreamSent(std::size_t n) { UpdateSent(downstream_stats, n, Metric::DownstreamSent); }

void Session::UpdateUpstreamSent(std::size_t n) { UpdateSent(upstream_stats, n, Metric::UpstreamSent); }

void Session::UpdateDownstreamReceived(std::size_t n) {
  downstream_stats.received.fetch_add(n);
  Report(Metric::DownstreamReceived, static_cast<long long>(n));
}

void Session::UpdateUpstreamReceived(std::size_t n) {
  upstream_stats.received.fetch_add(n);
  Report(Metric::UpstreamReceived, static_cast<long long>(n));
}

std::uint64_t ComputeBitsPerSecond(std::uint64_t bytes, std::chrono::nanoseconds duration) {
  // Whole seconds, rounded down: 1000 bytes over 1.9 s give 8000 bit/s. The check below also keeps
  // a negative duration from the unsigned cast.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (seconds < 1) return 0;
  return bytes * 8 / static_cast<std::uint64_t>(seconds);
}

Session::clock::duration Session::elapsed_time() const {
  State s = state.load();
  if (s == State::Closed || s == State::Connecting) return clock::duration::zero();
  // Counted from Start, not from Open, so time spent connecting lowers the average rates.
  return clock::now() - start_time;
}

std::uint64_t Session::downstream_bps() const {
  return ComputeBitsPerSecond(downstream_stats.sent.load(), elapsed_time());
}

std::uint64_t Session::upstream_bps() const {
  return ComputeBitsPerSecond(upstream_stats.sent.load(), elapsed_time());
}

std::uint64_t Session::downstream_instant_bps() const {
  // Only a send rolls the window, so a stalled session would show its last rate forever; after 4 s
  // it reads 0.
  if (clock::now() - window_start > 2 * window_length) return 0;
  return ComputeBitsPerSecond(downstream_stats.last_window_sent.load(), window_length);
}

std::uint64_t Session::upstream_instant_bps() const {
  if (clock::now() - window_start > 2 * window_length) return 0;
  return ComputeBitsPerSecond(upstream_stats.last_window_sent.load(), window_length);
}

std::ostream& operator<<(std::ostream& out, State state) {
  switch (state) {
    case State::Closed: return out << "Closed";
    case State::Connecting: return out << "Connecting";
    case State::Open: return out << "Open";
    case State::HalfClosed: return out << "HalfClosed";
  }
  // Reached only by a value outside the enumerators.
  throw std::logic_error("Unsupported state");
}

SessionManager::SessionManager() : registry(std::make_shared<Session::Registry>()) {}

SessionManager::~SessionManager() = default;

void SessionManager::Start(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(registry->mutex);
    // Inserted before Start, since a Start that fails may stop the session at once; inserting
    // afterwards would leave a stopped session in the set.
    registry->sessions.insert(session);
  }
  session->Start();
}

bool SessionManager::Start(const std::shared_ptr<Session>& session, std::uint64_t generation) {
  {
    std::lock_guard lock(registry->mutex);
    // Compared under the mutex that guards the increments: either StopAll came first and the
    // number differs, or the insert did and StopAll finds the session.
    if (registry->generation.load() != generation) return false;
    registry->sessions.insert(session);
  }
  session->Start();
  return true;
}

std::uint64_t SessionManager::generation() const { return registry->generation.load(); }

void SessionManager::NewGeneration() {
  // The counter is atomic, but the lock keeps the change from falling between the comparison and
  // the insert in Start.
  std::lock_guard lock(registry->mutex);
  registry->generation.fetch_add(1);
}

void SessionManager::Stop(const std::shared_ptr<Session>& session) {
  Session::Registry::Stop(*registry, session);
}

void SessionManager::StopAll() {
  std::set<std::shared_ptr<Session>> stopping;
  {
    std::lock_guard lock(registry->mutex);
    registry->generation.fetch_add(1);
    for (const auto& session : registry->sessions) session->RequestStop();
    // Empties the set under the same lock as the new generation; a session that later deregisters
    // itself finds nothing to erase.
    stopping.swap(registry->sessions);
  }
  // Sessions nobody else holds are destroyed here, outside the lock.
}

std::size_t SessionManager::size() const {
  std::lock_guard lock(registry->mutex);
  return registry->sessions.size();
}

}  // namespace adaptio::s2s
