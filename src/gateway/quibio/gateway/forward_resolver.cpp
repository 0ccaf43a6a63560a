// The lookup threads of ForwardResolver, their queue and the requests that
// wait on them. The mutex guards everything in State; lookups and the
// destruction of dropped handlers run without it.
#include "quibio/gateway/forward_resolver.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

namespace quibio::gateway {

namespace {

class ForwardResolverCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "forward resolver"; }
  std::string message(int value) const override {
    switch (static_cast<ForwardResolverError>(value)) {
      case ForwardResolverError::busy: return "Too many name lookups pending";
      case ForwardResolverError::given_up: return "Name lookup given up";
    }
    return "Unknown forward resolver error";
  }
};

template <class Protocol>
ForwardResolver::Answer LookUpWith(boost::asio::io_context& io, const std::string& host) {
  ForwardResolver::Answer answer;
  typename Protocol::resolver resolver(io);
  // A numeric service: with it the empty name means this host's loopback
  // addresses rather than an error.
  const auto results = resolver.resolve(host, "0", answer.error);
  for (const auto& entry : results) answer.addresses.push_back(entry.endpoint().address());
  if (!answer.error && answer.addresses.empty()) answer.error = boost::asio::error::host_not_found;
  return answer;
}

}  // namespace

boost::system::error_code make_error_code(ForwardResolverError e) {
  static const ForwardResolverCategory category;
  return {static_cast<int>(e), category};
}

// One connection's (or one bridge's) names and the answers so far.
struct ForwardResolver::Request {
  boost::asio::any_io_executor executor;
  Handler handler;
  // Set instead of executor and handler for a caller that waits.
  std::shared_ptr<std::promise<Answers>> waiting;
  std::vector<Name> names;
  Answers answers;          // one per name; set as they come
  std::size_t pending = 0;  // distinct names still to come
  std::string bridge;
  bool counted = false;  // holds a waiting place
};

struct ForwardResolver::State {
  using Key = std::pair<std::string, Hints>;
  using RequestRef = std::shared_ptr<ForwardResolver::Request>;

  State(Lookup l, Limits b) : lookup(std::move(l)), limits(b) {}

  // Under the mutex, so that shutdown cannot pass between its check and the
  // post.
  void Finish(Request& r) {
    if (r.counted) {
      --waiting;
      auto it = waiting_by_bridge.find(r.bridge);
      if (--it->second == 0) waiting_by_bridge.erase(it);
      r.counted = false;
    }
    r.pending = 0;
    if (r.waiting) {
      r.waiting->set_value(std::move(r.answers));
      return;
    }
    boost::asio::post(r.executor,
                      [h = std::move(r.handler), a = std::move(r.answers)]() mutable { h(std::move(a)); });
  }

  static bool Is(const Name& name, const Key& key) {
    return name.host == key.first && name.hints == key.second;
  }

  // Gives every waiter of `key` its answer.
  void Answered(std::vector<RequestRef>& waiters, const Key& key,
                const std::shared_ptr<const Answer>& answer) {
    for (auto& r : waiters) {
      for (std::size_t i = 0; i < r->names.size(); ++i)
        if (Is(r->names[i], key)) r->answers[i] = answer;
      if (--r->pending == 0) Finish(*r);
    }
  }

  void Enqueue(const std::string& bridge, Key key) {
    auto [it, fresh] = queues.try_emplace(bridge);
    if (fresh) turns.push_back(bridge);
    it->second.push_back(std::move(key));
    ++queued;
  }

  // Whether a bridge may start another lookup: one bridge's dead names must
  // leave threads to the others.
  bool MayRun(const std::string& bridge) const {
    const auto it = running.find(bridge);
    return it == running.end() || it->second < limits.per_bridge_threads;
  }
  bool Runnable() const {
    return std::any_of(turns.begin(), turns.end(), [&](const std::string& b) { return MayRun(b); });
  }

  // The next name, the bridges taking turns; its bridge in `bridge`.
  // Runnable() must hold.
  Key Take(std::string& bridge) {
    const auto turn =
        std::find_if(turns.begin(), turns.end(), [&](const std::string& b) { return MayRun(b); });
    bridge = std::move(*turn);
    turns.erase(turn);
    auto it = queues.find(bridge);
    Key key = std::move(it->second.front());
    it->second.pop_front();
    --queued;
    if (it->second.empty())
      queues.erase(it);
    else
      turns.push_back(bridge);
    ++running[bridge];
    return key;
  }

  // Takes `key` out of the queue it waits in; false when it is not queued
  // (being looked up).
  bool Unqueue(const Key& key) {
    for (auto it = queues.begin(); it != queues.end(); ++it) {
      auto& q = it->second;
      const auto at = std::find(q.begin(), q.end(), key);
      if (at == q.end()) continue;
      q.erase(at);
      --queued;
      if (q.empty()) {
        turns.erase(std::find(turns.begin(), turns.end(), it->first));
        queues.erase(it);
      }
      return true;
    }
    return false;
  }

  // A lookup thread: takes queued names until shutdown.
  static void Run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->wake.wait(lock, [&] { return s->closed || s->Runnable(); });
      if (s->closed) break;
      std::string bridge;
      Key key = s->Take(bridge);
      ++s->busy;
      lock.unlock();
      ForwardResolver::Answer answer;
      try {
        answer = s->lookup(key.first, key.second);
      } catch (const std::exception&) {
        answer.error = make_error_code(boost::system::errc::not_enough_memory);
      }
      auto shared = std::make_shared<const ForwardResolver::Answer>(std::move(answer));
      lock.lock();
      --s->busy;
      if (s->closed) break;
      if (auto it = s->running.find(bridge); --it->second == 0) s->running.erase(it);
      // Another thread may wait for this bridge's turn.
      s->wake.notify_all();
      auto node = s->names.extract(key);
      if (!node.empty()) s->Answered(node.mapped(), key, shared);
      // What the waiters captured goes without the lock.
      lock.unlock();
      node = {};
      lock.lock();
    }
    --s->threads;
  }

  const Lookup lookup;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
  std::map<Key, std::vector<RequestRef>> names;   // being looked up or queued, with their waiters
  std::map<std::string, std::deque<Key>> queues;  // per bridge, names not yet taken
  std::deque<std::string> turns;                  // bridges with queued names, in turn order
  std::map<std::string, std::size_t> running;     // lookups running, per bridge
  std::size_t queued = 0;                         // names in all queues
  std::size_t waiting = 0;                        // counted requests
  std::map<std::string, std::size_t> waiting_by_bridge;
  std::size_t threads = 0;  // lookup threads alive
  std::size_t busy = 0;     // of which running a lookup
};

ForwardResolver::ForwardResolver(boost::asio::execution_context& context)
    : ForwardResolver(context, &ForwardResolver::SystemLookup, SystemLimits()) {}

ForwardResolver::Limits ForwardResolver::SystemLimits() {
  Limits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto quarter = static_cast<std::size_t>(files.rlim_cur / 4);
    limits.waiting = std::clamp<std::size_t>(quarter, 16, limits.waiting);
    limits.per_bridge = std::min(limits.per_bridge, std::max<std::size_t>(limits.waiting / 4, 4));
  }
  return limits;
}

ForwardResolver::ForwardResolver(boost::asio::execution_context& context, Lookup lookup, Limits limits)
    : boost::asio::execution_context::service(context),
      state_(std::make_shared<State>(std::move(lookup), limits)) {}

ForwardResolver::~ForwardResolver() { shutdown(); }

ForwardResolver::Ticket ForwardResolver::Resolve(std::vector<Name> names, const std::string& bridge,
                                                 Waiter waiter, const boost::asio::any_io_executor& executor,
                                                 Handler handler) {
  auto request = std::make_shared<Request>();
  request->executor = executor;
  request->handler = std::move(handler);
  request->bridge = bridge;
  request->names = std::move(names);
  Submit(request, waiter);
  return request;
}

void ForwardResolver::GiveUp(const Ticket& ticket) {
  const auto request = std::static_pointer_cast<Request>(ticket.lock());
  if (!request) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed || request->pending == 0) return;
  const auto given_up =
      std::make_shared<const Answer>(Answer{make_error_code(ForwardResolverError::given_up), {}});
  for (std::size_t i = 0; i < request->names.size(); ++i) {
    if (request->answers[i]) continue;
    const State::Key key{request->names[i].host, request->names[i].hints};
    for (std::size_t j = i; j < request->names.size(); ++j)
      if (State::Is(request->names[j], key)) request->answers[j] = given_up;
    const auto it = s.names.find(key);
    if (it == s.names.end()) continue;
    auto& waiters = it->second;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), request), waiters.end());
    // A name nobody waits for any more need not be looked up; one that is
    // running ends for nobody.
    if (waiters.empty() && s.Unqueue(key)) s.names.erase(it);
  }
  s.Finish(*request);
}

ForwardResolver::Answers ForwardResolver::ResolveNow(std::vector<Name> names, const std::string& bridge,
                                                     Waiter waiter) {
  auto request = std::make_shared<Request>();
  request->waiting = std::make_shared<std::promise<Answers>>();
  auto answers = request->waiting->get_future();
  request->bridge = bridge;
  request->names = std::move(names);
  Submit(request, waiter);
  request.reset();  // a request dropped by the shutdown breaks the promise
  try {
    return answers.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("Name lookups were cancelled");
  }
}

void ForwardResolver::Submit(const std::shared_ptr<Request>& request, Waiter waiter) {
  request->answers.resize(request->names.size());
  std::vector<State::Key> lookups;  // distinct names that are no literal
  for (std::size_t i = 0; i < request->names.size(); ++i) {
    const Name& name = request->names[i];
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(name.host, ec);
    if (!ec) {
      request->answers[i] = std::make_shared<const Answer>(Answer{{}, {address}});
      continue;
    }
    State::Key key{name.host, name.hints};
    if (std::find(lookups.begin(), lookups.end(), key) == lookups.end()) lookups.push_back(std::move(key));
  }
  request->pending = lookups.size();
  const std::string& bridge = request->bridge;

  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return;
  if (lookups.empty()) {
    s.Finish(*request);
    return;
  }
  if (waiter == Waiter::connection) {
    const auto it = s.waiting_by_bridge.find(bridge);
    const std::size_t mine = it == s.waiting_by_bridge.end() ? 0 : it->second;
    if (s.waiting >= s.limits.waiting || mine >= s.limits.per_bridge) {
      const auto busy =
          std::make_shared<const Answer>(Answer{make_error_code(ForwardResolverError::busy), {}});
      for (auto& answer : request->answers)
        if (!answer) answer = busy;
      s.Finish(*request);
      return;
    }
    ++s.waiting;
    ++s.waiting_by_bridge[bridge];
    request->counted = true;
  }
  for (auto& key : lookups) {
    auto [it, fresh] = s.names.try_emplace(key);
    it->second.push_back(request);
    if (fresh) s.Enqueue(bridge, std::move(key));
  }
  // Every queued name beyond the idle threads gets a thread, up to the bound.
  while (s.queued > s.threads - s.busy && s.threads < s.limits.threads) {
    try {
      std::thread([state = state_] { State::Run(state); }).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      // No new thread: the names wait for a running one.
      break;
    }
  }
  if (s.threads == 0) {
    // Not one thread could be started: nothing would ever answer. The
    // request's names go unanswered; answer them busy now.
    const auto busy = std::make_shared<const Answer>(Answer{make_error_code(ForwardResolverError::busy), {}});
    for (const auto& key : lookups) {
      auto node = s.names.extract(key);
      if (node.empty()) continue;
      s.Answered(node.mapped(), key, busy);
    }
    s.queues.clear();
    s.turns.clear();
    s.queued = 0;
    return;
  }
  s.wake.notify_all();
}

ForwardResolver::Answer ForwardResolver::SystemLookup(const std::string& host, Hints hints) {
  // One per lookup thread: resolvers need a context, never run here.
  thread_local boost::asio::io_context io(1);
  if (hints == Hints::datagram) return LookUpWith<boost::asio::ip::udp>(io, host);
  return LookUpWith<boost::asio::ip::tcp>(io, host);
}

// Requests still waiting are dropped: their handlers refer to this loop's
// objects and must go with it. Lookup threads end once their lookup returns.
void ForwardResolver::shutdown() {
  decltype(state_->names) dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->names);
    state_->queues.clear();
    state_->turns.clear();
    state_->queued = 0;
    state_->waiting = 0;
    state_->waiting_by_bridge.clear();
  }
  state_->wake.notify_all();
}

}  // namespace quibio::gateway
