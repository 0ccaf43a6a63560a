// The requests that wait on the lookups of ForwardResolver, the lookups
// they share and the waiting places of connections. The mutex guards
// everything in State (the grace timer too); lookups are started, and
// dropped handlers destroyed, without it.
#include "quibio/gateway/forward_resolver.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

std::shared_ptr<const ForwardResolver::Answer> ErrorAnswer(ForwardResolverError e) {
  return std::make_shared<const ForwardResolver::Answer>(ForwardResolver::Answer{make_error_code(e), {}});
}

}  // namespace

boost::system::error_code make_error_code(ForwardResolverError e) {
  static const ForwardResolverCategory category;
  return {static_cast<int>(e), category};
}

// One connection's (or one bridge's) names and the answers so far.
struct ForwardResolver::Request {
  boost::asio::any_io_executor executor;
  Handler handler;                                 // all answers at once
  std::shared_ptr<EachHandler> each;               // or one answer at a time
  std::shared_ptr<std::promise<Answers>> waiting;  // or a caller that waits
  std::vector<Name> names;
  Answers answers;          // one per name; set as they come
  std::size_t pending = 0;  // distinct names still to come
  std::string bridge;
  bool counted = false;  // holds a waiting place (at `place`)
  std::list<std::shared_ptr<Request>>::iterator place;
  std::chrono::steady_clock::time_point due;  // when a connection needs a place
};

struct ForwardResolver::State : std::enable_shared_from_this<ForwardResolver::State> {
  using Key = std::pair<std::string, Hints>;
  using RequestRef = std::shared_ptr<ForwardResolver::Request>;

  using Forget = std::function<void(const std::string& host, Hints hints)>;

  State(Lookup l, Forget f, Limits b) : lookup(std::move(l)), forget(std::move(f)), limits(b) {}

  static bool Is(const Name& name, const Key& key) {
    return name.host == key.first && name.hints == key.second;
  }

  void Post(Request& r, std::size_t index, const std::shared_ptr<const Answer>& answer) {
    boost::asio::post(r.executor, [h = r.each, index, answer] { (*h)(index, answer); });
  }

  void Release(Request& r) {
    if (!r.counted) return;
    --waiting;
    auto it = places.find(r.bridge);
    it->second.erase(r.place);
    if (it->second.empty()) places.erase(it);
    r.counted = false;
  }

  // Under the mutex, so that shutdown cannot pass between its check and the
  // post.
  void Finish(Request& r) {
    Release(r);
    r.pending = 0;
    if (r.waiting) {
      r.waiting->set_value(std::move(r.answers));
      return;
    }
    if (r.each) return;  // every answer went on its own
    boost::asio::post(r.executor,
                      [h = std::move(r.handler), a = std::move(r.answers)]() mutable { h(std::move(a)); });
  }

  // Whether the first of `r`'s hosts, in list order, that did not fail has
  // its addresses: the connection is no longer waiting, it connects.
  static bool Served(const Request& r) {
    for (const auto& answer : r.answers) {
      if (!answer) return false;
      if (!answer->error) return true;
    }
    return false;
  }

  // Gives request `r` the answer of `key`.
  void Give(Request& r, const Key& key, const std::shared_ptr<const Answer>& answer) {
    for (std::size_t i = 0; i < r.names.size(); ++i) {
      if (!Is(r.names[i], key) || r.answers[i]) continue;
      r.answers[i] = answer;
      if (r.each) Post(r, i, answer);
    }
    if (--r.pending == 0)
      Finish(r);
    else if (r.counted && Served(r))
      Release(r);
  }

  // Answers every name of `r` still out with `answer` and takes `r` off the
  // lookups it waits for.
  void AnswerRest(const RequestRef& r, const std::shared_ptr<const Answer>& answer) {
    for (std::size_t i = 0; i < r->names.size(); ++i) {
      if (r->answers[i]) continue;
      const Key key{r->names[i].host, r->names[i].hints};
      Unwait(r, key);
      for (std::size_t j = i; j < r->names.size(); ++j) {
        if (!Is(r->names[j], key)) continue;
        r->answers[j] = answer;
        if (r->each) Post(*r, j, answer);
      }
    }
    Finish(*r);
  }

  void Unwait(const RequestRef& r, const Key& key) {
    const auto it = names.find(key);
    if (it == names.end()) return;
    auto& waiters = it->second;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), r), waiters.end());
    if (!waiters.empty()) return;
    // Nobody waits: no more queries for it. A later request for the name
    // starts a lookup of its own.
    names.erase(it);
    if (forget) forget(key.first, key.second);
  }

  // Gives connection `r` a waiting place, or refuses it.
  void Place(const RequestRef& r) {
    if (!Admit(r->bridge)) {
      AnswerRest(r, ErrorAnswer(ForwardResolverError::busy));
      return;
    }
    ++waiting;
    auto& mine = places[r->bridge];
    r->place = mine.insert(mine.end(), r);
    r->counted = true;
  }

  // Connection `r` waits without a place until its grace is over.
  void Defer(const RequestRef& r) {
    r->due = std::chrono::steady_clock::now() + limits.grace;
    deferred.push_back(r);
    if (!timer) timer.emplace(r->executor);
    if (deferred.size() == 1) Arm();
  }

  void Arm() {
    timer->expires_at(deferred.front().lock() ? deferred.front().lock()->due
                                              : std::chrono::steady_clock::now());
    timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (const auto self = weak.lock(); self && !ec) self->Due();
    });
  }

  // Connections still waiting at the end of their grace take a place.
  void Due() {
    std::lock_guard lock(mutex);
    if (closed) return;
    const auto now = std::chrono::steady_clock::now();
    while (!deferred.empty()) {
      const auto r = deferred.front().lock();
      if (r && r->due > now) break;
      deferred.pop_front();
      if (r && r->pending > 0 && !r->counted && !Served(*r)) Place(r);
    }
    if (!deferred.empty()) Arm();
  }

  // Whether a connection of `bridge` may wait now; pushes another bridge's
  // oldest connection out when that makes the places fairer.
  bool Admit(const std::string& bridge) {
    const auto mine_it = places.find(bridge);
    const std::size_t mine = mine_it == places.end() ? 0 : mine_it->second.size();
    if (mine >= limits.per_bridge) return false;
    if (waiting < limits.waiting) return true;
    auto most = places.end();
    for (auto it = places.begin(); it != places.end(); ++it)
      if (most == places.end() || it->second.size() > most->second.size()) most = it;
    if (most == places.end() || most->second.size() <= mine + 1) return false;
    const RequestRef oldest = most->second.front();
    AnswerRest(oldest, ErrorAnswer(ForwardResolverError::busy));
    return true;
  }

  // The answer of a lookup: every waiter gets it.
  void Answered(const Key& key, std::shared_ptr<const Answer> answer) {
    decltype(names)::node_type node;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      node = names.extract(key);
      if (node.empty()) return;
      for (auto& r : node.mapped()) Give(*r, key, answer);
    }
    // What the waiters captured goes without the lock.
  }

  const Lookup lookup;
  const Forget forget;  // may be empty
  const Limits limits;
  std::mutex mutex;
  bool closed = false;
  std::list<std::weak_ptr<Request>> deferred;           // connections in their grace, oldest first
  std::optional<boost::asio::steady_timer> timer;       // the end of the oldest one's grace
  std::map<Key, std::vector<RequestRef>> names;         // being looked up, with their waiters
  std::size_t waiting = 0;                              // counted requests
  std::map<std::string, std::list<RequestRef>> places;  // counted requests per bridge, oldest first
};

ForwardResolver::ForwardResolver(boost::asio::execution_context& context)
    : ForwardResolver(context, nullptr, SystemLimits()) {}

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
    : boost::asio::execution_context::service(context) {
  State::Forget forget;
  if (!lookup) {
    dns_ = std::make_shared<DnsClient>();
    const std::weak_ptr<DnsClient> dns = dns_;
    lookup = [dns](const std::string& host, Hints hints, std::function<void(Answer)> done) {
      if (const auto client = dns.lock())
        client->Lookup(host, hints == Hints::datagram ? SOCK_DGRAM : SOCK_STREAM, std::move(done));
    };
    forget = [dns](const std::string& host, Hints hints) {
      if (const auto client = dns.lock())
        client->Forget(host, hints == Hints::datagram ? SOCK_DGRAM : SOCK_STREAM);
    };
  }
  state_ = std::make_shared<State>(std::move(lookup), std::move(forget), limits);
}

ForwardResolver::~ForwardResolver() {
  shutdown();
  // Ends the DNS client's thread; its lookups still out are dropped.
  dns_.reset();
}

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

ForwardResolver::Ticket ForwardResolver::ResolveEach(std::vector<Name> names, const std::string& bridge,
                                                     Waiter waiter,
                                                     const boost::asio::any_io_executor& executor,
                                                     EachHandler handler) {
  auto request = std::make_shared<Request>();
  request->executor = executor;
  request->each = std::make_shared<EachHandler>(std::move(handler));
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
  s.AnswerRest(request, ErrorAnswer(ForwardResolverError::given_up));
}

void ForwardResolver::Cancel(const Ticket& ticket) {
  const auto request = std::static_pointer_cast<Request>(ticket.lock());
  if (!request) return;
  State& s = *state_;
  Handler handler;
  std::shared_ptr<EachHandler> each;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed || request->pending == 0) return;
    for (const auto& name : request->names) s.Unwait(request, {name.host, name.hints});
    s.Release(*request);
    request->pending = 0;
    handler = std::move(request->handler);
    each = std::move(request->each);
  }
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

std::shared_ptr<const ForwardResolver::Answer> ForwardResolver::Immediate(const std::string& host, Hints) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::make_shared<const Answer>(Answer{{}, {address}});
  if (!host.empty()) return nullptr;
  // No name service is asked for the empty name: the system resolver gives
  // the loopback addresses in its order.
  thread_local boost::asio::io_context io(1);
  boost::asio::ip::tcp::resolver resolver(io);
  Answer answer;
  const auto results = resolver.resolve(host, "0", answer.error);
  for (const auto& entry : results) answer.addresses.push_back(entry.endpoint().address());
  if (!answer.error && answer.addresses.empty()) answer.error = boost::asio::error::host_not_found;
  return std::make_shared<const Answer>(std::move(answer));
}

void ForwardResolver::Submit(const std::shared_ptr<Request>& request, Waiter waiter) {
  request->answers.resize(request->names.size());
  std::vector<State::Key> lookups;  // distinct names to look up
  for (std::size_t i = 0; i < request->names.size(); ++i) {
    const Name& name = request->names[i];
    if (auto answer = Immediate(name.host, name.hints)) {
      request->answers[i] = std::move(answer);
      continue;
    }
    State::Key key{name.host, name.hints};
    if (std::find(lookups.begin(), lookups.end(), key) == lookups.end()) lookups.push_back(std::move(key));
  }
  request->pending = lookups.size();

  State& s = *state_;
  std::vector<State::Key> fresh;  // lookups to start
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    if (request->each) {
      for (std::size_t i = 0; i < request->names.size(); ++i)
        if (request->answers[i]) s.Post(*request, i, request->answers[i]);
    }
    if (lookups.empty()) {
      s.Finish(*request);
      return;
    }
    if (waiter == Waiter::connection && !State::Served(*request)) {
      if (s.limits.grace.count() > 0 && request->executor) {
        s.Defer(request);
      } else {
        s.Place(request);
        if (request->pending == 0) return;  // refused
      }
    }
    for (auto& key : lookups) {
      auto [it, started] = s.names.try_emplace(key);
      it->second.push_back(request);
      if (started) fresh.push_back(std::move(key));
    }
  }
  for (auto& key : fresh) {
    s.lookup(key.first, key.second, [state = std::weak_ptr<State>(state_), key](Answer answer) {
      if (const auto s = state.lock()) s->Answered(key, std::make_shared<const Answer>(std::move(answer)));
    });
  }
}

// Requests still waiting are dropped: their handlers refer to this loop's
// objects and must go with it.
void ForwardResolver::shutdown() {
  decltype(state_->names) dropped;
  decltype(state_->places) held;
  std::optional<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->names);
    held.swap(state_->places);
    state_->waiting = 0;
    state_->deferred.clear();
    timer.swap(state_->timer);
  }
}

}  // namespace quibio::gateway
