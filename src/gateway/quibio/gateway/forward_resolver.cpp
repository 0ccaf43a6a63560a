// The lookup threads of ForwardResolver, their queue and the requests that
// wait on them. The mutex guards everything in State; lookups and the
// destruction of dropped handlers run without it.
#include "quibio/gateway/forward_resolver.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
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
    return value == static_cast<int>(ForwardResolverError::busy) ? "Too many name lookups pending"
                                                                 : "Unknown forward resolver error";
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

struct ForwardResolver::State {
  using Key = std::pair<std::string, Hints>;

  // One connection's (or one bridge's) names and the answers so far.
  struct Request {
    boost::asio::any_io_executor executor;
    Handler handler;
    std::vector<Name> names;
    Answers answers;          // one per name; set as they come
    std::size_t pending = 0;  // distinct names still to come
    std::string bridge;
    bool counted = false;  // holds a waiting place
  };
  using RequestRef = std::shared_ptr<Request>;

  State(Lookup l, Limits b) : lookup(std::move(l)), limits(b) {}

  // Under the mutex, so that shutdown cannot pass between its check and the
  // post.
  void Finish(Request& r) {
    if (r.counted) {
      --waiting;
      auto it = waiting_by_bridge.find(r.bridge);
      if (--it->second == 0) waiting_by_bridge.erase(it);
    }
    boost::asio::post(r.executor,
                      [h = std::move(r.handler), a = std::move(r.answers)]() mutable { h(std::move(a)); });
  }

  // Gives every waiter of `key` its answer.
  void Answered(std::vector<RequestRef>& waiters, const Key& key,
                const std::shared_ptr<const Answer>& answer) {
    for (auto& r : waiters) {
      for (std::size_t i = 0; i < r->names.size(); ++i)
        if (r->names[i].host == key.first && r->names[i].hints == key.second) r->answers[i] = answer;
      if (--r->pending == 0) Finish(*r);
    }
  }

  void Enqueue(const std::string& bridge, Key key) {
    auto [it, fresh] = queues.try_emplace(bridge);
    if (fresh) turns.push_back(bridge);
    it->second.push_back(std::move(key));
    ++queued;
  }

  // The next name, the bridges taking turns.
  Key Take() {
    std::string bridge = std::move(turns.front());
    turns.pop_front();
    auto it = queues.find(bridge);
    Key key = std::move(it->second.front());
    it->second.pop_front();
    --queued;
    if (it->second.empty())
      queues.erase(it);
    else
      turns.push_back(std::move(bridge));
    return key;
  }

  // A lookup thread: takes queued names until shutdown.
  static void Run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->wake.wait(lock, [&] { return s->closed || s->queued > 0; });
      if (s->closed) break;
      Key key = s->Take();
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
      auto node = s->names.extract(key);
      s->Answered(node.mapped(), key, shared);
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

void ForwardResolver::Resolve(std::vector<Name> names, const std::string& bridge, Waiter waiter,
                              const boost::asio::any_io_executor& executor, Handler handler) {
  auto request = std::make_shared<State::Request>();
  request->executor = executor;
  request->handler = std::move(handler);
  request->bridge = bridge;
  request->answers.resize(names.size());
  std::vector<State::Key> lookups;  // distinct names that are no literal
  for (std::size_t i = 0; i < names.size(); ++i) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(names[i].host, ec);
    if (!ec) {
      request->answers[i] = std::make_shared<const Answer>(Answer{{}, {address}});
      continue;
    }
    State::Key key{names[i].host, names[i].hints};
    if (std::find(lookups.begin(), lookups.end(), key) == lookups.end()) lookups.push_back(std::move(key));
  }
  request->names = std::move(names);
  request->pending = lookups.size();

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
