// Lookups of the names a bridge is built from, through the lookups of
// forward_resolver.h.
#include "quibio/gateway/bridge_names.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quibio::gateway {

std::vector<BridgeNames::Name> BridgeNames::Of(const BridgeConfig& config) {
  std::vector<Name> names;
  names.push_back({config.local.bind_address, HintsOf(config.local.protocol)});
  const Hints forward = HintsOf(config.forward.protocol);
  if (config.forward.bind_address) names.push_back({*config.forward.bind_address, forward});
  // Only a bridge with one transport on both ends can forward into its own
  // listeners; the others' hosts are looked up by each connection.
  if (config.local.protocol == config.forward.protocol) {
    for (const auto& host : config.forward.hosts) names.push_back({host, forward});
  }
  return names;
}

BridgeNames::BridgeNames(std::vector<Name> names, ForwardResolver::Answers answers)
    : names_(std::move(names)), answers_(std::move(answers)) {}

std::shared_ptr<const BridgeNames::Answer> BridgeNames::Find(const std::string& host, Hints hints) const {
  for (std::size_t i = 0; i < names_.size() && i < answers_.size(); ++i)
    if (names_[i].host == host && names_[i].hints == hints) return answers_[i];
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) return std::make_shared<const Answer>(Answer{{}, {address}});
  return std::make_shared<const Answer>(Answer{boost::asio::error::host_not_found, {}});
}

namespace {

std::vector<ForwardResolver::Name> NamesOf(const std::vector<const BridgeConfig*>& configs) {
  std::vector<ForwardResolver::Name> names;
  for (const auto* config : configs) {
    for (auto& name : BridgeNames::Of(*config)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void LookUpBridgeNames(boost::asio::io_context& io, const std::vector<const BridgeConfig*>& configs,
                       const boost::asio::any_io_executor& executor, std::function<void(BridgeNames)> done,
                       std::optional<std::chrono::steady_clock::duration> limit) {
  auto names = NamesOf(configs);
  auto& resolver = boost::asio::use_service<ForwardResolver>(io);
  // The answer, the timer and its arming meet on one strand: the answer
  // may come before this call returns, on another thread.
  auto strand = boost::asio::make_strand(executor);
  boost::asio::dispatch(
      strand, [&resolver, strand, names = std::move(names), limit, done = std::move(done)]() mutable {
        std::shared_ptr<boost::asio::steady_timer> timer;
        if (limit) timer = std::make_shared<boost::asio::steady_timer>(strand, *limit);
        // No client waits on a bridge being built: its lookups are never refused.
        const auto ticket =
            resolver.Resolve(names, "", ForwardResolver::Waiter::bridge, strand,
                             [names, timer, done = std::move(done)](ForwardResolver::Answers answers) {
                               if (timer) timer->cancel();
                               done(BridgeNames(names, std::move(answers)));
                             });
        if (timer) {
          timer->async_wait([&resolver, ticket](const boost::system::error_code& ec) {
            if (!ec) resolver.GiveUp(ticket);
          });
        }
      });
}

BridgeNames LookUpBridgeNamesNow(boost::asio::io_context& io,
                                 const std::vector<const BridgeConfig*>& configs) {
  auto names = NamesOf(configs);
  auto answers =
      boost::asio::use_service<ForwardResolver>(io).ResolveNow(names, "", ForwardResolver::Waiter::bridge);
  return BridgeNames(std::move(names), std::move(answers));
}

}  // namespace quibio::gateway
