// Start and stop of a bridge, shared by every transport pair.
// Called from the start-up thread, REST handlers and the signal handler.
#include "quibio/gateway/bridge.h"

#include <utility>

namespace quibio::gateway {

Bridge::Bridge(BridgeConfig&& config, MetricsHandler&& metrics_handler)
    : config_(std::move(config)), metrics_handler_(std::move(metrics_handler)) {}

void Bridge::Start() {
  std::lock_guard lock(start_stop_mutex_);
  if (started_) return;
  DoStart();
  started_ = true;
}

void Bridge::Stop() {
  std::lock_guard lock(start_stop_mutex_);
  if (!started_) return;
  // Lanes first, so no new session can slip in behind StopAll.
  DoStop();
  manager_.StopAll();
  started_ = false;
}

}  // namespace quibio::gateway
