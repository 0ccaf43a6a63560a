#pragma once
// One connection's way through its forward hosts, in list order, each host
// as soon as its own answer is in: an address literal at once, a name when
// its lookup is back, never waiting for a later host's lookup. Every name's
// lookup starts at once, so a later host's answer is usually in by the time
// the hosts before it have failed. A host that does not resolve is logged
// and skipped. The wait for names is bounded: once `limit` has passed, the
// names still out count as given up.
//
// Threads and lifetime: made and used on the connection's executor, where
// the answers come. Its limit's timer holds it while names are out, so the
// loop's shutdown ends it; a session holds it through Source. Abandoning or
// destroying it drops its lookups (the connection's waiting place is free
// at once).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quibio/gateway/forward_resolver.h"

namespace quibio::gateway {

// How long a connection waits for the names of its forward hosts at most,
// as a bridge being created over the API does.
inline constexpr std::chrono::seconds kForwardLookupLimit{40};

template <class Endpoint>
class ForwardWalk : public std::enable_shared_from_this<ForwardWalk<Endpoint>> {
 public:
  using Endpoints = std::vector<Endpoint>;
  using Next = std::function<void(Endpoints)>;

  // `hosts` with `port`; `bridge` names the bridge in the log, `id` is its
  // key for the waiting places.
  ForwardWalk(ForwardResolver& resolver, const boost::asio::any_io_executor& executor,
              std::vector<std::string> hosts, ForwardResolver::Hints hints, std::uint16_t port,
              std::string bridge, std::string id)
      : resolver_(resolver),
        executor_(executor),
        hosts_(std::move(hosts)),
        hints_(hints),
        port_(port),
        bridge_(std::move(bridge)),
        id_(std::move(id)),
        answers_(hosts_.size()),
        timer_(executor) {}

  ~ForwardWalk() { resolver_.Cancel(ticket_); }

  ForwardWalk(const ForwardWalk&) = delete;
  ForwardWalk& operator=(const ForwardWalk&) = delete;

  // Answers the literals and starts the lookups of the names. Once, right
  // after construction.
  void Start(std::chrono::steady_clock::duration limit) {
    bool names = false;
    std::vector<ForwardResolver::Name> asked;
    asked.reserve(hosts_.size());
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      answers_[i] = ForwardResolver::Immediate(hosts_[i], hints_);
      names = names || !answers_[i];
      asked.push_back({hosts_[i], hints_});
    }
    if (!names) return;
    const std::weak_ptr<ForwardWalk> weak = this->weak_from_this();
    ticket_ =
        resolver_.ResolveEach(std::move(asked), id_, ForwardResolver::Waiter::connection, executor_,
                              [weak](std::size_t i, std::shared_ptr<const ForwardResolver::Answer> answer) {
                                if (const auto self = weak.lock()) self->Answered(i, std::move(answer));
                              });
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Expired();
    });
  }

  // The endpoints of the next hosts whose answers are in (from the next one
  // on, as far as answers are in), each failed host on the way logged;
  // empty when the next host's answer is still out or no host is left.
  Endpoints TakeReady() {
    Endpoints endpoints;
    for (; next_ < hosts_.size() && answers_[next_]; ++next_) {
      const auto& answer = *answers_[next_];
      if (answer.error == ForwardResolverError::busy) {
        // A refusal is the connection's, not its hosts': one line for it.
        if (!refusal_logged_)
          spdlog::default_logger_raw()->error("{}: {}. forward.host={} forward.port={} hosts={}", bridge_,
                                              answer.error.message(), hosts_[next_], port_,
                                              hosts_.size() - next_);
        refusal_logged_ = true;
        continue;
      }
      if (answer.error) {
        spdlog::default_logger_raw()->error("{}: {}. forward.host={} forward.port={}", bridge_,
                                            answer.error.message(), hosts_[next_], port_);
        continue;
      }
      for (const auto& address : answer.addresses) endpoints.emplace_back(address, port_);
    }
    if (Over()) timer_.cancel();
    return endpoints;
  }

  // Whether every host has been handed out.
  bool Over() const { return next_ == hosts_.size(); }

  // `next` gets TakeReady's endpoints once there are some, or none once no
  // host is left; on the executor, never inside this call. One at a time.
  void Await(Next next) {
    waiting_ = std::move(next);
    boost::asio::post(executor_, [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->Deliver();
    });
  }

  // The source of a session's later endpoints: Await on `walk`, which is
  // abandoned (on its executor) once the source is let go of.
  static std::function<void(Next)> Source(std::shared_ptr<ForwardWalk> walk) {
    struct Hold {
      std::shared_ptr<ForwardWalk> walk;
      ~Hold() {
        const auto executor = walk->executor_;
        boost::asio::post(executor, [w = std::move(walk)] { w->Abandon(); });
      }
    };
    auto hold = std::make_shared<Hold>();
    hold->walk = std::move(walk);
    return [hold](Next next) { hold->walk->Await(std::move(next)); };
  }

  // Stops waiting: the Next given is dropped uncalled. The executor.
  void Abandon() {
    resolver_.Cancel(ticket_);
    timer_.cancel();
    Next dropped = std::move(waiting_);
    waiting_ = nullptr;
  }

 private:
  void Answered(std::size_t i, std::shared_ptr<const ForwardResolver::Answer> answer) {
    if (i >= answers_.size() || answers_[i]) return;
    answers_[i] = std::move(answer);
    if (i == next_) Deliver();
  }

  void Expired() {
    resolver_.Cancel(ticket_);
    const auto given_up = std::make_shared<const ForwardResolver::Answer>(
        ForwardResolver::Answer{make_error_code(ForwardResolverError::given_up), {}});
    for (auto& answer : answers_)
      if (!answer) answer = given_up;
    Deliver();
  }

  void Deliver() {
    if (!waiting_) return;
    Endpoints endpoints = TakeReady();
    if (endpoints.empty() && !Over()) return;
    // The walk may go with the call (its user lets go of it).
    const auto keep = this->shared_from_this();
    Next next = std::move(waiting_);
    waiting_ = nullptr;
    next(std::move(endpoints));
  }

  ForwardResolver& resolver_;
  const boost::asio::any_io_executor executor_;
  const std::vector<std::string> hosts_;
  const ForwardResolver::Hints hints_;
  const std::uint16_t port_;
  const std::string bridge_;
  const std::string id_;
  std::vector<std::shared_ptr<const ForwardResolver::Answer>> answers_;  // one per host, once in
  std::size_t next_ = 0;                                                 // the first host not handed out yet
  ForwardResolver::Ticket ticket_;
  boost::asio::steady_timer timer_;  // the limit of the wait for names
  Next waiting_;                     // set while the user waits
  bool refusal_logged_ = false;      // the refusal of the wait's place is logged
};

}  // namespace quibio::gateway
