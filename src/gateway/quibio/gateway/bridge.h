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
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quibio/adaptio/s2s/session.h"
#include "quibio/gateway/bridge_config.h"

namespace quibio::gateway {

using MetricsHandler = adaptio::s2s::MetricsHandler;

// Longest wait for a deleted bridge's ports to be released: a quib lane's
// port stays with the transfer library until its accepted sessions have
// ended.
inline constexpr std::chrono::seconds PORT_RELEASE_LIMIT{5};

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

  // A share in the bridge's ports: everything that keeps one of them bound
  // holds one (the bridge itself, each lane until its listening socket is
  // closed, a UDP lane's session, which carries the lane's socket).
  std::shared_ptr<void> port_hold() const { return port_hold_; }
  // Calls `released` once the last share is gone, after the bridge has been
  // destroyed: every port it listened on can then be bound again. It runs on
  // whichever thread lets go last (possibly inside the bridge's destruction)
  // and must not throw. Call it before the bridge is destroyed, under the
  // registry lock; a later call replaces the earlier one.
  void OnPortsReleased(std::function<void()> released) { port_hold_->released = std::move(released); }

 protected:
  Bridge(BridgeConfig&& config, MetricsHandler&& metrics_handler);

  virtual void DoStart() = 0;
  virtual void DoStop() = 0;

 private:
  struct PortHold {
    ~PortHold() {
      if (released) released();
    }
    std::function<void()> released;
  };

  std::shared_ptr<PortHold> port_hold_ = std::make_shared<PortHold>();
  std::mutex start_stop_mutex_;  // serialises Start and Stop
  std::atomic<bool> started_{false};
  BridgeConfig config_;
  adaptio::s2s::SessionManager manager_;
  MetricsHandler metrics_handler_;
};

}  // namespace quibio::gateway
