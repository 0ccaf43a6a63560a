// The Gateway object and its registry of bridges: built on the main thread,
// changed by REST handlers, stopped from the signal handler on an event-loop
// thread. Outside input: the `admin` and `bridge` tables of gateway.toml and
// bridge configurations sent to the REST API.
#include "quibio/gateway/gateway.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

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
    // Started under the registry lock, as the REST create route does: the
    // REST threads already run, and a DELETE served between registration
    // and start would destroy the bridge before it is started.
    for (const auto& table : *bridges) {
      AddBridge(LoadBridgeConfig(table, config_dir), std::nullopt, [](Bridge& bridge) { bridge.Start(); });
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: the REST
    // server goes first, then the bridges, as in the destructor.
    rest_api_.reset();
    auto lock = Lock();
    for (const auto& bridge : bridges_) bridge->Stop();
    while (!bridges_.empty()) bridges_.pop_back();
    throw;
  }
}

Gateway::~Gateway() {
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

Bridge* Gateway::AddBridge(BridgeConfig&& config, const std::optional<std::string>& id,
                           const std::function<void(Bridge&)>& on_added) {
  std::uint64_t generated = 0;
  {
    auto lock = Lock();
    CheckAndSetId(config, id);
    CheckAndSetName(config);
    if (bridges_.size() + reserved_.size() >= static_cast<std::size_t>(BRIDGES_MAX_SIZE)) {
      throw Logged<std::runtime_error>(
          "Unable to add bridge ({}) as the maximum number of bridges ({}) has already been reached",
          config.name, BRIDGES_MAX_SIZE);
    }
    reserved_.push_back({config.id, config.name});
    if (!id) generated = next_id_++;
  }
  const std::string reserved_id = config.id;
  const auto release = [&] {
    reserved_.erase(std::find_if(reserved_.begin(), reserved_.end(),
                                 [&](const Reservation& r) { return r.id == reserved_id; }));
  };
  // Building resolves names and reads files: it may block for long, so the
  // REST handlers and lanes that take the lock must not wait for it.
  std::unique_ptr<Bridge> bridge;
  try {
    bridge = CreateBridge(std::move(config));
  } catch (...) {
    auto lock = Lock();
    release();
    // A failed build leaves the number to the next bridge, unless a later
    // add has taken one meanwhile.
    if (generated != 0 && next_id_ == generated + 1) next_id_ = generated;
    throw;
  }
  std::unique_ptr<Bridge> refused;  // destroyed after the lock is released
  auto lock = Lock();
  release();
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

std::unique_ptr<Bridge> Gateway::CreateBridge(BridgeConfig&& config) {
  MetricsHandler handler;
  if (metrics_enabled_) handler = CreateMetricsHandler(config);
  return DoCreateBridge(io_, std::move(config), std::move(handler));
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
    for (const auto& bridge : bridges_) bridge->Stop();
  }
  if (rest_api_) rest_api_->Stop();
}

void Gateway::JoinRestThreads() {
  if (rest_api_) rest_api_->Join();
}

}  // namespace quibio::gateway
