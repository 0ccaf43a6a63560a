// The Gateway object and its registry of bridges: built on the main thread,
// changed by REST handlers, stopped from the signal handler on an event-loop
// thread. Outside input: the `admin` and `bridge` tables of gateway.toml and
// bridge configurations sent to the REST API.
#include "quibio/gateway/gateway.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "quibio/gateway/admin_config.h"
#include "quibio/gateway/bridge_config_loader.h"
#include "quibio/gateway/bridge_factory.h"
#include "quibio/gateway/bridge_metrics.h"
#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

Gateway::Gateway(boost::asio::io_context& io, const std::shared_ptr<cpptoml::table>& config,
                 const std::filesystem::path& config_dir)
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
    const BridgeNames names = LookUpBridgeNamesNow(io_, listed);
    // Started under the registry lock, as the REST create route does: the
    // REST threads already run, and a DELETE served between registration
    // and start would destroy the bridge before it is started.
    for (auto& config : configs) {
      AddBridge(
          std::move(config), std::nullopt, [](Bridge& bridge) { bridge.Start(); }, &names);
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
  Reservation reservation{config.id, config.name, id ? 0 : next_id_++};
  reserved_.push_back(reservation);
  return reservation;
}

void Gateway::Unreserve(const Reservation& reservation) {
  reserved_.erase(std::find_if(reserved_.begin(), reserved_.end(),
                               [&](const Reservation& r) { return r.id == reservation.id; }));
  // A failed build leaves the number to the next bridge, unless a later
  // add has taken one meanwhile.
  if (reservation.generated != 0 && next_id_ == reservation.generated + 1) next_id_ = reservation.generated;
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

void Gateway::AddBridgeLater(BridgeConfig&& config, std::function<void(Bridge&)> on_added,
                             std::function<void(std::exception_ptr)> done) {
  Reservation reservation;
  try {
    auto lock = Lock();
    reservation = Reserve(config, std::nullopt);
  } catch (...) {
    boost::asio::post(io_, [done = std::move(done), error = std::current_exception()] { done(error); });
    return;
  }
  auto shared = std::make_shared<BridgeConfig>(std::move(config));
  LookUpBridgeNames(
      io_, {shared.get()}, io_.get_executor(),
      [life = life_, reservation, shared, on_added = std::move(on_added),
       done = std::move(done)](BridgeNames names) {
        std::exception_ptr error;
        {
          std::lock_guard alive(life->mutex);
          Gateway* self = life->gateway;
          if (!self) return;
          try {
            {
              // A bridge whose names came back after the stop would keep the
              // stopping loop busy with its listeners.
              auto lock = self->Lock();
              if (self->stopping_) {
                self->Unreserve(reservation);
                throw Logged<std::runtime_error>("Bridge ({}) not added: the gateway is stopping",
                                                 reservation.name);
              }
            }
            std::unique_ptr<Bridge> bridge;
            try {
              bridge = self->CreateBridge(std::move(*shared), names);
            } catch (...) {
              auto lock = self->Lock();
              self->Unreserve(reservation);
              throw;
            }
            self->Register(reservation, std::move(bridge), on_added);
          } catch (...) {
            error = std::current_exception();
          }
        }
        done(error);
      },
      BRIDGE_NAMES_WAIT_LIMIT);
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
