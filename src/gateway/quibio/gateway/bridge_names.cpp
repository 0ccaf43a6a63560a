// Lookups of the names a bridge is built from, through the lookup threads
// of forward_resolver.h.
#include "quibio/gateway/bridge_names.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>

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

void LookUpBridgeNames(boost::asio::io_context& io, const std::vector<const BridgeConfig*>& configs,
                       const boost::asio::any_io_executor& executor, std::function<void(BridgeNames)> done) {
  std::vector<ForwardResolver::Name> names;
  for (const auto* config : configs) {
    for (auto& name : BridgeNames::Of(*config)) names.push_back(std::move(name));
  }
  auto& resolver = boost::asio::use_service<ForwardResolver>(io);
  // No client waits on a bridge being built: its lookups take their turn
  // beside the connections' but are never refused.
  resolver.Resolve(names, "", ForwardResolver::Waiter::bridge, executor,
                   [names, done = std::move(done)](ForwardResolver::Answers answers) {
                     done(BridgeNames(names, std::move(answers)));
                   });
}

BridgeNames LookUpBridgeNamesNow(boost::asio::io_context& io,
                                 const std::vector<const BridgeConfig*>& configs) {
  boost::asio::io_context answers(1);
  std::optional<BridgeNames> result;
  // The handler keeps the context busy until it has run, or until it is
  // dropped with `io`'s shutdown: either way the wait below ends.
  auto busy = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      answers.get_executor());
  LookUpBridgeNames(io, configs, answers.get_executor(),
                    [&result, busy](BridgeNames names) { result.emplace(std::move(names)); });
  busy.reset();
  answers.run();
  if (!result) throw std::runtime_error("Name lookups were cancelled");
  return std::move(*result);
}

}  // namespace quibio::gateway
