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
    for (const auto& table : *bridges) AddBridge(LoadBridgeConfig(table, config_dir))->Start();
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
  for (const auto& bridge : bridges_) {
    if (bridge->id() == config.id) {
      throw Logged<std::invalid_argument>("A bridge with id {} already exists", config.id);
    }
  }
}

void Gateway::CheckAndSetName(BridgeConfig& config) {
  if (config.name.empty()) config.name = fmt::format("Bridge-{}", config.id);
  for (const auto& bridge : bridges_) {
    if (bridge->name() == config.name) {
      throw Logged<std::invalid_argument>("A bridge named {} already exists", config.name);
    }
  }
}

Bridge* Gateway::AddBridge(BridgeConfig&& config, const std::optional<std::string>& id) {
  auto lock = Lock();
  CheckAndSetId(config, id);
  CheckAndSetName(config);
  if (bridges_.size() >= static_cast<std::size_t>(BRIDGES_MAX_SIZE)) {
    throw Logged<std::runtime_error>(
        "Unable to add bridge ({}) as the maximum number of bridges ({}) has already been reached",
        config.name, BRIDGES_MAX_SIZE);
  }
  bridges_.push_back(CreateBridge(std::move(config)));
  if (!id) ++next_id_;
  return bridges_.back().get();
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

namespace {

// execution_context::shutdown is protected; a derived class may name it.
struct LoopShutdown : boost::asio::io_context {
  static void Run(boost::asio::io_context& io) { (io.*&LoopShutdown::shutdown)(); }
};

}  // namespace

void Gateway::Quiesce() {
  io_.stop();  // normally stopped already, by the REST server's stop
  if (rest_api_) rest_api_->Join();
  LoopShutdown::Run(io_);
}

}  // namespace quibio::gateway
