#pragma once
// The daemon's main event loop together with the Gateway that runs on it.
// The loop's pending handlers refer to the Gateway's REST server (its open
// admin connections hold its connection counter) and to the bridges' lanes
// and sessions, while the Gateway's sockets and timers need the loop's
// services; owning both here fixes the one order in which they can go:
// the REST threads are joined, every pending handler is destroyed (those of
// the connection loops too, through the EventLoops service), then the
// Gateway (REST server, then bridges), then the loop itself.
//
// Threads: built, run and destroyed by Gateway::Main on the main thread;
// the destructor runs once every thread that ran the loop has been joined,
// except the REST server's own, which it joins. No outside input.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <cpptoml.h>
#include <boost/asio/io_context.hpp>

#include "quibio/gateway/gateway.h"

namespace quibio::gateway {

class MainLoop : public boost::asio::io_context {
 public:
  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  ~MainLoop() {
    stop();
    if (gateway_) gateway_->JoinRestThreads();
    // The loop cannot run again afterwards; its services stay until the
    // base is destroyed, after the Gateway.
    shutdown();
  }

  // Builds the Gateway on this loop (see Gateway's constructor; throws what
  // it throws, and then holds none).
  Gateway& EmplaceGateway(const std::shared_ptr<cpptoml::table>& config,
                          const std::filesystem::path& config_dir,
                          const std::function<bool()>& stop_requested = nullptr) {
    return gateway_.emplace(*this, config, config_dir, stop_requested);
  }

 private:
  std::optional<Gateway> gateway_;
};

}  // namespace quibio::gateway
