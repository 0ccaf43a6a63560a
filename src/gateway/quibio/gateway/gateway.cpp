// The Gateway object and its registry of bridges: built on the main thread,
// changed by REST handlers, stopped from the signal handler on an event-loop
// thread. Outside input: the `admin` and `bridge` tables of gateway.toml and
// bridge configurations sent to the REST API.
#include "quibio/gateway/gateway.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "quibio/gateway/admin_config.h"
#include "quibio/gateway/bridge_config_loader.h"
#include "quibio/gateway/bridge_factory.h"
#include "quibio/gateway/bridge_metrics.h"
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

Gateway::Gateway(boost::asio::io_context& io, const std::shared_ptr<cpptoml::table>& config,
                 const std::filesystem::path& config_dir, const std::function<bool()>& stop_requested)
    : io_(io) {
  if (auto admin = config->get_table("admin")) {
    AdminConfig admin_config = LoadAdminConfig(admin, config_dir, "admin");
    if (admin_config.prometheus_enabled || admin_config.rest_api_enabled) {
      spdlog::default_logger_raw()->info("REST API Listening [{}:{}]", admin_config.bind_address,
                                         admin_config.port);
      metrics_enabled_ = admin_config.prometheus_enabled;
      rest_api_.emplace(std::move(admin_config), *this);
      rest_api_->Start(io_);
    }
  }
  auto bridges = config->get_table_array("bridge");
  if (!bridges) {
    if (rest_api_) {
      spdlog::default_logger_raw()->info("No Bridges defined");
    } else {
      spdlog::default_logger_raw()->warn("No Bridges defined and the REST API is disabled");
    }
    return;
  }
  try {
    // Every bridge's names are looked up together before any is built: the
    // start-up waits for the slowest name once, not for each name in turn.
    std::vector<BridgeConfig> configs;
    for (const auto& table : *bridges) configs.push_back(LoadBridgeConfig(table, config_dir));
    std::vector<const BridgeConfig*> listed;
    for (const auto& config : configs) listed.push_back(&config);
    const auto names = WaitForStartupNames(listed, stop_requested);
    if (!names) return;
    // Started under the registry lock, as the REST create route does: the
    // REST threads already run, and a DELETE served between registration
    // and start would destroy the bridge before it is started.
    for (auto& config : configs) {
      AddBridge(
          std::move(config), std::nullopt, [](Bridge& bridge) { bridge.Start(); }, &*names);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: the REST
    // server goes first, then the bridges, as in the destructor.
    rest_api_.reset();
    auto lock = Lock();
    for (const auto& bridge : bridges_) bridge->Stop();
    while (!bridges_.empty()) bridges_.pop_back();
    std::lock_guard life(life_->mutex);
    life_->gateway = nullptr;
    throw;
  }
}

Gateway::~Gateway() {
  {
    // A bridge whose names come back from now on is dropped.
    std::lock_guard life(life_->mutex);
    life_->gateway = nullptr;
  }
  // Joins the REST threads first; they take the registry lock themselves.
  rest_api_.reset();
  auto lock = Lock();
  while (!bridges_.empty()) bridges_.pop_back();
  // Pending creations' answers hold admin connections: they go with the
  // admin server's objects, before the loop.
  reserved_.clear();
}

std::optional<BridgeNames> Gateway::WaitForStartupNames(const std::vector<const BridgeConfig*>& configs,
                                                        const std::function<bool()>& stop_requested) {
  struct Answer {
    std::mutex mutex;
    std::optional<BridgeNames> names;
  };
  auto answer = std::make_shared<Answer>();
  LookUpBridgeNames(io_, configs, io_.get_executor(), [answer](BridgeNames names) {
    std::lock_guard lock(answer->mutex);
    answer->names = std::move(names);
  });
  // Without an admin server no other thread runs the loop yet: this one
  // runs its handlers (the answer's among them) until the answer is in,
  // waking at least every 50 ms, as another thread may run the answer's.
  // The guard keeps the loop from stopping itself for want of work.
  auto busy = boost::asio::make_work_guard(io_);
  std::optional<BridgeNames> names;
  for (;;) {
    {
      std::lock_guard lock(answer->mutex);
      if (answer->names) {
        names = std::move(answer->names);
        break;
      }
    }
    if ((stop_requested && stop_requested()) || io_.stopped()) break;
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  // Released on a later turn of the loop: released here, as the loop's last
  // work, it would stop the loop before the bridges and the signal wait give
  // it work of their own.
  boost::asio::post(io_, [busy = std::move(busy)]() mutable { busy.reset(); });
  return names;
}

void Gateway::CheckAndSetId(BridgeConfig& config, const std::optional<std::string>& id) {
  config.id = id ? *id : std::to_string(next_id_);
  const auto taken = [&](const std::string& other) { return other == config.id; };
  if (std::any_of(bridges_.begin(), bridges_.end(), [&](const auto& b) { return taken(b->id()); }) ||
      std::any_of(reserved_.begin(), reserved_.end(), [&](const auto& r) { return taken(r.id); })) {
    throw Logged<std::invalid_argument>("A bridge with id {} already exists", config.id);
  }
}

void Gateway::CheckAndSetName(BridgeConfig& config) {
  if (config.name.empty()) config.name = fmt::format("Bridge-{}", config.id);
  const auto taken = [&](const std::string& other) { return other == config.name; };
  if (std::any_of(bridges_.begin(), bridges_.end(), [&](const auto& b) { return taken(b->name()); }) ||
      std::any_of(reserved_.begin(), reserved_.end(), [&](const auto& r) { return taken(r.name); })) {
    throw Logged<std::invalid_argument>("A bridge named {} already exists", config.name);
  }
}

Gateway::Reservation Gateway::Reserve(BridgeConfig& config, const std::optional<std::string>& id) {
  CheckAndSetId(config, id);
  CheckAndSetName(config);
  if (bridges_.size() + reserved_.size() >= static_cast<std::size_t>(BRIDGES_MAX_SIZE)) {
    throw Logged<std::runtime_error>(
        "Unable to add bridge ({}) as the maximum number of bridges ({}) has already been reached",
        config.name, BRIDGES_MAX_SIZE);
  }
  Reservation reservation{config.id, config.name, id ? 0 : next_id_++, nullptr};
  reserved_.push_back(reservation);
  return reservation;
}

void Gateway::Unreserve(const Reservation& reservation, bool give_number_back) {
  reserved_.erase(std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.id == reservation.id; }));
  // A failed build leaves the number to the next bridge, unless a later
  // add has taken one meanwhile.
  if (give_number_back && reservation.generated != 0 && next_id_ == reservation.generated + 1) {
    next_id_ = reservation.generated;
  }
}

Bridge* Gateway::Register(const Reservation& reservation, std::unique_ptr<Bridge> bridge,
                          const std::function<void(Bridge&)>& on_added) {
  std::unique_ptr<Bridge> refused;  // destroyed after the lock is released
  auto lock = Lock();
  reserved_.erase(std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.id == reservation.id; }));

  bridges_.push_back(std::move(bridge));
  Bridge* added = bridges_.back().get();
  if (on_added) {
    try {
      on_added(*added);
    } catch (...) {
      added->Stop();
      refused = std::move(bridges_.back());
      bridges_.pop_back();
      throw;
    }
  }
  return added;
}

Bridge* Gateway::AddBridge(BridgeConfig&& config, const std::optional<std::string>& id,
                           const std::function<void(Bridge&)>& on_added, const BridgeNames* names) {
  Reservation reservation;
  {
    auto lock = Lock();
    reservation = Reserve(config, id);
  }
  // Building reads files and binds sockets, and looking names up may take
  // long: the REST handlers and lanes that take the lock must not wait.
  std::unique_ptr<Bridge> bridge;
  try {
    if (names) {
      bridge = CreateBridge(std::move(config), *names);
    } else {
      const BridgeNames looked_up = LookUpBridgeNamesNow(io_, {&config});
      bridge = CreateBridge(std::move(config), looked_up);
    }
  } catch (...) {
    auto lock = Lock();
    Unreserve(reservation);
    throw;
  }
  return Register(reservation, std::move(bridge), on_added);
}

void Gateway::AddBridgeLater(BridgeConfig&& config, std::function<void(Bridge&)> on_added, AddDone done) {
  Reservation reservation;
  std::optional<AddBridgeFailure> refused;
  // Only the text crosses to the loop: an exception object would be read
  // there and freed here.
  try {
    auto lock = Lock();
    reservation = Reserve(config, std::nullopt);
    reservation.pending = std::make_shared<PendingCreation>();
    reservation.pending->done = std::move(done);
    reserved_.back().pending = reservation.pending;
  } catch (const std::invalid_argument& e) {
    refused = AddBridgeFailure{AddBridgeFailure::Kind::taken, e.what()};
  } catch (const std::runtime_error& e) {
    refused = AddBridgeFailure{AddBridgeFailure::Kind::full, e.what()};
  }
  if (refused) {
    boost::asio::post(io_, [done = std::move(done), failure = std::move(*refused)] { done(failure); });
    return;
  }
  auto shared = std::make_shared<BridgeConfig>(std::move(config));
  LookUpBridgeNames(
      io_, {shared.get()}, io_.get_executor(),
      [life = life_, reservation, shared, on_added = std::move(on_added)](BridgeNames names) {
        std::lock_guard alive(life->mutex);
        if (Gateway* self = life->gateway)
          self->FinishCreation(reservation, std::move(*shared), names, on_added);
      },
      BRIDGE_NAMES_WAIT_LIMIT);
}

void Gateway::FinishCreation(const Reservation& reservation, BridgeConfig&& config, const BridgeNames& names,
                             const std::function<void(Bridge&)>& on_added) {
  PendingCreation& pending = *reservation.pending;
  std::optional<AddBridgeFailure> failure;
  AddDone done;
  {
    auto lock = Lock();
    // A cancel has answered it already.
    if (pending.stage == PendingCreation::Stage::cancelled) return;
    // A bridge whose names came back after the stop would keep the stopping
    // loop busy with its listeners.
    if (stopping_) {
      Unreserve(reservation);
      done = std::move(pending.done);
      failure =
          AddBridgeFailure{AddBridgeFailure::Kind::failed,
                           fmt::format("Bridge ({}) not added: the gateway is stopping", reservation.name)};
    } else {
      pending.stage = PendingCreation::Stage::building;
    }
  }
  std::unique_ptr<Bridge> bridge;
  std::function<void(std::unique_ptr<Bridge>)> released;
  if (!failure) {
    try {
      bridge = CreateBridge(std::move(config), names);
    } catch (const std::exception& e) {
      failure = AddBridgeFailure{AddBridgeFailure::Kind::failed, e.what()};
    }
    auto lock = Lock();
    done = std::move(pending.done);
    if (pending.released) {
      Unreserve(reservation, false);
      released = std::move(pending.released);
      failure = AddBridgeFailure{AddBridgeFailure::Kind::cancelled,
                                 fmt::format("Bridge ({}) cancelled by a delete", reservation.name)};
    } else if (failure) {
      Unreserve(reservation);
    } else {
      try {
        Register(reservation, std::move(bridge), on_added);
      } catch (const std::exception& e) {
        failure = AddBridgeFailure{AddBridgeFailure::Kind::failed, e.what()};
      }
    }
  }
  // Outside the lock: destroying a bridge waits for its lanes.
  if (released) released(std::move(bridge));
  done(failure);
}

bool Gateway::CancelBridgeCreation(const std::string& key,
                                   std::function<void(std::unique_ptr<Bridge>)> released) {
  auto lock = Lock();
  const auto pending_with = [&](auto matches) {
    return std::find_if(reserved_.begin(), reserved_.end(),
                        [&](const Reservation& r) { return r.pending && matches(r); });
  };
  auto it = pending_with([&](const Reservation& r) { return r.id == key; });
  // A client whose POST is not answered yet knows its bridge by name only.
  if (it == reserved_.end()) it = pending_with([&](const Reservation& r) { return r.name == key; });
  if (it == reserved_.end()) return false;
  PendingCreation& pending = *it->pending;
  if (pending.released) return false;
  if (pending.stage == PendingCreation::Stage::building) {
    // Its builder finishes it: nothing of it is registered, the bridge goes
    // to `released`.
    pending.released = std::move(released);
    return true;
  }
  pending.stage = PendingCreation::Stage::cancelled;
  const Reservation cancelled = *it;
  Unreserve(cancelled, false);
  boost::asio::post(io_, [done = std::move(pending.done),
                          failure = AddBridgeFailure{AddBridgeFailure::Kind::cancelled,
                                                     fmt::format("Bridge ({}) cancelled by a delete",
                                                                 cancelled.name)}] { done(failure); });
  released(nullptr);
  return true;
}

std::unique_ptr<Bridge> Gateway::CreateBridge(BridgeConfig&& config, const BridgeNames& names) {
  MetricsHandler handler;
  if (metrics_enabled_) handler = CreateMetricsHandler(config);
  return DoCreateBridge(io_, std::move(config), std::move(handler), names);
}

void Gateway::RemoveBridge(const Bridge& bridge) {
  auto lock = Lock();
  if (bridge.started()) {
    throw Logged<std::invalid_argument>("Bridge (id={}) has to be stopped before it can be removed",
                                        bridge.id());
  }
  const std::string id = bridge.id();
  // Only the very object given: an equal id on another registry's bridge
  // must not remove ours.
  const auto it =
      std::find_if(bridges_.begin(), bridges_.end(), [&](const auto& b) { return b.get() == &bridge; });
  if (it == bridges_.end()) throw Logged<std::invalid_argument>("Could not remove bridge with id={}", id);
  bridges_.erase(it);
}

void Gateway::Stop() {
  {
    auto lock = Lock();
    stopping_ = true;
    for (const auto& bridge : bridges_) bridge->Stop();
  }
  if (rest_api_) rest_api_->Stop();
}

void Gateway::JoinRestThreads() {
  if (rest_api_) rest_api_->Join();
}

}  // namespace quibio::gateway
