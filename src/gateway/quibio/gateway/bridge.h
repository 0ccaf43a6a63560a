#pragma once
// A bridge: one configured mapping from a local end to a forward end, with
// its live sessions and metrics hook. The registry owns bridges; transport
// details live in BridgeImpl (bridge_impl.h), built by DoCreateBridge
// (bridge_factory.h).
//
// Threads: Start and Stop come from the start-up thread, REST handlers and the
// signal handler, possibly at once; a mutex serialises them. The accessors
// read values fixed at construction.
#include <atomic>
#include <mutex>
#include <string>

#include "quibio/adaptio/s2s/session.h"
#include "quibio/gateway/bridge_config.h"

namespace quibio::gateway {

using MetricsHandler = adaptio::s2s::MetricsHandler;

class Bridge {
 public:
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  virtual ~Bridge() = default;

  const std::string& id() const { return config_.id; }
  const std::string& name() const { return config_.name; }
  bool started() const { return started_.load(); }
  const BridgeConfig& config() const { return config_; }
  const MetricsHandler& metrics_handler() const { return metrics_handler_; }
  adaptio::s2s::SessionManager& manager() { return manager_; }

  // Arms every lane's accept; nothing when already started.
  void Start();
  // Stops accepting (listening sockets stay bound), ends pending CONNECT
  // exchanges and stops every live session; nothing when not started.
  void Stop();

 protected:
  Bridge(BridgeConfig&& config, MetricsHandler&& metrics_handler);

  virtual void DoStart() = 0;
  virtual void DoStop() = 0;

 private:
  std::mutex start_stop_mutex_;  // serialises Start and Stop
  std::atomic<bool> started_{false};
  BridgeConfig config_;
  adaptio::s2s::SessionManager manager_;
  MetricsHandler metrics_handler_;
};

}  // namespace quibio::gateway
