// The lookup threads of ForwardResolver and their bounded queue. The mutex
// guards everything in State; lookups and the destruction of dropped
// handlers run without it.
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
  const auto results = resolver.resolve(host, "", answer.error);
  for (const auto& entry : results) answer.addresses.push_back(entry.endpoint().address());
  return answer;
}

}  // namespace

boost::system::error_code make_error_code(ForwardResolverError e) {
  static const ForwardResolverCategory category;
  return {static_cast<int>(e), category};
}

struct ForwardResolver::State {
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  using Key = std::pair<std::string, Hints>;

  State(Lookup l, Limits b) : lookup(std::move(l)), limits(b) {}

  // The name's waiters get `answer` on their executors. Under the mutex, so
  // that shutdown cannot pass between the check and the posts.
  static void Deliver(std::vector<Waiter>& waiters,
                      const std::shared_ptr<const ForwardResolver::Answer>& answer) {
    for (auto& w : waiters) boost::asio::post(w.executor, [h = std::move(w.handler), answer] { h(answer); });
  }

  // A lookup thread: takes queued names until shutdown.
  static void Run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->wake.wait(lock, [&] { return s->closed || !s->queue.empty(); });
      if (s->closed) break;
      Key key = std::move(s->queue.front());
      s->queue.pop_front();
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
      auto node = s->names.extract(key);
      if (s->closed) break;
      s->waiting -= node.mapped().size();
      Deliver(node.mapped(), shared);
    }
    --s->threads;
  }

  const Lookup lookup;
  const Limits limits;
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
  std::map<Key, std::vector<Waiter>> names;  // being looked up or queued
  std::deque<Key> queue;                     // not yet taken by a thread
  std::size_t waiting = 0;                   // waiters of all names
  std::size_t threads = 0;                   // lookup threads alive
  std::size_t busy = 0;                      // of which running a lookup
};

ForwardResolver::ForwardResolver(boost::asio::execution_context& context)
    : ForwardResolver(context, &ForwardResolver::SystemLookup, SystemLimits()) {}

ForwardResolver::Limits ForwardResolver::SystemLimits() {
  Limits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto quarter = static_cast<std::size_t>(files.rlim_cur / 4);
    limits.waiting = std::clamp<std::size_t>(quarter, 16, limits.waiting);
    limits.per_name = std::min(limits.per_name, std::max<std::size_t>(limits.waiting / 4, 4));
  }
  return limits;
}

ForwardResolver::ForwardResolver(boost::asio::execution_context& context, Lookup lookup, Limits limits)
    : boost::asio::execution_context::service(context),
      state_(std::make_shared<State>(std::move(lookup), limits)) {}

ForwardResolver::~ForwardResolver() { shutdown(); }

void ForwardResolver::Resolve(const std::string& host, Hints hints,
                              const boost::asio::any_io_executor& executor, Handler handler) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return;
  State::Key key{host, hints};
  auto it = s.names.find(key);
  const bool full =
      it == s.names.end() ? s.names.size() >= s.limits.names : it->second.size() >= s.limits.per_name;
  if (s.waiting >= s.limits.waiting || full) {
    auto busy = std::make_shared<const Answer>(Answer{make_error_code(ForwardResolverError::busy), {}});
    boost::asio::post(executor, [h = std::move(handler), busy] { h(busy); });
    return;
  }
  ++s.waiting;
  if (it != s.names.end()) {
    it->second.push_back({executor, std::move(handler)});
    return;
  }
  s.names[key].push_back({executor, std::move(handler)});
  s.queue.push_back(std::move(key));
  // Every queued name beyond the idle threads gets a thread, up to the bound.
  if (s.queue.size() > s.threads - s.busy && s.threads < s.limits.threads) {
    try {
      std::thread([state = state_] { State::Run(state); }).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      // No new thread: the name waits for a running one, or fails with none.
      if (s.threads == 0) {
        s.queue.pop_back();
        auto node = s.names.extract(State::Key{host, hints});
        s.waiting -= node.mapped().size();
        State::Deliver(node.mapped(), std::make_shared<const Answer>(
                                          Answer{make_error_code(ForwardResolverError::busy), {}}));
        return;
      }
    }
  }
  s.wake.notify_one();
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
    state_->queue.clear();
    state_->waiting = 0;
  }
  state_->wake.notify_all();
}

}  // namespace quibio::gateway
