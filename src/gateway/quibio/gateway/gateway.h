#pragma once
// The daemon's top object and its process logic. `Gateway::Main` parses the
// command line, loads the configuration, builds the Gateway on one event loop,
// runs the loop on `general.thread_count` threads until SIGINT or SIGTERM and
// tears everything down. The Gateway lives in Main's MainLoop (main_loop.h)
// for the whole run and owns the registry of bridges.
// Threads: Main and the constructor run on the main thread; Stop runs on an
// event-loop thread (the signal handler); REST handlers add, list and remove
// bridges from their own event-loop threads. One mutex serialises the
// registry for all of them; a bridge is built (files read, sockets bound)
// with it released, under a reservation of its id and name. Its names are
// looked up before, on the lookup threads (bridge_names.h): the start-up
// thread waits for them (running the loop's handlers meanwhile; a stop
// signal ends the wait), a REST request is answered once they are back, and
// a REST DELETE may cancel such a creation while it is pending.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cpptoml.h>
#include <boost/asio/io_context.hpp>

#include "quibio/gateway/bridge.h"
#include "quibio/gateway/bridge_config.h"
#include "quibio/gateway/bridge_names.h"
#include "quibio/gateway/rest_api.h"

namespace quibio::gateway {

// Most bridges one gateway holds.
inline constexpr int BRIDGES_MAX_SIZE = 50;
// Longest wait of a bridge created at run time for its names: its request
// must be answered within the admin server's limit. Forward hosts not back
// by then are left to each connection's lookup.
inline constexpr std::chrono::seconds BRIDGE_NAMES_WAIT_LIMIT{40};

// Why AddBridgeLater added no bridge. A plain value: it is made on one
// thread and read on another.
struct AddBridgeFailure {
  enum class Kind {
    taken,      // the id or name belongs to a bridge or a pending creation (logged already)
    full,       // BRIDGES_MAX_SIZE bridges and pending creations (logged already)
    cancelled,  // CancelBridgeCreation came first
    failed,     // building or starting it failed, or the gateway is stopping
  };
  Kind kind;
  std::string text;  // the reason, escaped of control characters by whoever made it
};

class Gateway {
 public:
  // Builds the gateway from the table LoadConfig returned; `config_dir` is
  // the directory of the configuration file (relative paths in it are taken
  // below it). Throws on every failure. While the bridges' names are looked
  // up the calling thread runs `io`'s handlers and asks `stop_requested`
  // (when given) every 50 ms: once it answers true the wait ends and the
  // constructor returns without building the file's bridges.
  Gateway(boost::asio::io_context& io, const std::shared_ptr<cpptoml::table>& config,
          const std::filesystem::path& config_dir, const std::function<bool()>& stop_requested = nullptr);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Destroys the REST server (joining its threads), then the bridges, last
  // registered first.
  ~Gateway();

  using Bridges = std::vector<std::unique_ptr<Bridge>>;

  // Registers a new bridge (configured and listening, not started) and
  // returns it; the registry owns it. Without `id` the bridge is numbered
  // from a counter that never hands out a number twice (1, 2, 3, ...). Throws
  // std::invalid_argument for a taken id or name, std::runtime_error when
  // BRIDGES_MAX_SIZE bridges exist, and whatever building the bridge throws;
  // the registry is then unchanged. Call it without holding Lock(): the
  // bridge is built with the lock released, its id and name reserved
  // meanwhile. `on_added` runs under the lock right after registration (e.g.
  // to start the bridge); if it throws, the bridge is stopped and removed.
  // The bridge's names come from `names` when given; else they are looked up
  // and waited for on the calling thread, which must then run no loop's
  // handlers (start-up, tests).
  Bridge* AddBridge(BridgeConfig&& config, const std::optional<std::string>& id = std::nullopt,
                    const std::function<void(Bridge&)>& on_added = nullptr,
                    const BridgeNames* names = nullptr);
  // The same without waiting, for a loop thread: the id and name are
  // reserved at once, the names looked up on the lookup threads, and the
  // bridge is built, registered and `on_added` run on the loop once they are
  // back (or BRIDGE_NAMES_WAIT_LIMIT has passed). `done` then runs on the
  // loop with the failure, if any (never inside this call); at once when the
  // creation is cancelled while its names are out. Both are dropped uncalled
  // when the loop shuts down first.
  using AddDone = std::function<void(std::optional<AddBridgeFailure>)>;
  void AddBridgeLater(BridgeConfig&& config, std::function<void(Bridge&)> on_added, AddDone done);
  // Cancels the pending creation (AddBridgeLater) whose id is `key`, or,
  // when no id matches, whose name is `key`: the bridge is never registered
  // and the creation's `done` gets a `cancelled` failure. `released` runs
  // once the creation holds nothing any more: inside this call (with null)
  // while its names are out, else later on the thread that built it, with
  // the built bridge (neither started nor registered) to destroy. False,
  // and nothing changes, when no such creation is pending or one is
  // cancelled already. Any thread, with or without Lock().
  bool CancelBridgeCreation(const std::string& key, std::function<void(std::unique_ptr<Bridge>)> released);
  // Removes and destroys a stopped bridge of this registry; `bridge` must not
  // be used afterwards. Throws std::invalid_argument when it is started or
  // not registered.
  void RemoveBridge(const Bridge& bridge);
  // The bridges in registration order. Iterators and Bridge pointers stay
  // valid only while Lock() is held (or until the next Add/RemoveBridge).
  Bridges::const_iterator begin() const { return bridges_.begin(); }
  Bridges::const_iterator end() const { return bridges_.end(); }
  // The registry's lock. Recursive: AddBridge, RemoveBridge and Stop may be
  // called while holding it, e.g. to find a bridge, stop it and remove it as
  // one step.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mutex_); }
  // Builds a bridge with the registry's metrics rule, without checking or
  // registering it.
  std::unique_ptr<Bridge> CreateBridge(BridgeConfig&& config, const BridgeNames& names);

  // The stop step of the daemon, called once by the SIGINT/SIGTERM handler:
  // stops every bridge (they stay registered), then the REST server, which
  // also stops the event loop.
  void Stop();

  // Joins the REST server's threads once the loop has stopped (MainLoop's
  // teardown); nothing without a REST server.
  void JoinRestThreads();

  // The whole program: `args` holds every argument, the program name first.
  // Returns 0 after help, version, digest or a normal run; -1 after printing
  // "Error: <message>" on standard error.
  static int Main(std::span<const std::string_view> args);

 private:
  void CheckAndSetId(BridgeConfig& config, const std::optional<std::string>& id);
  void CheckAndSetName(BridgeConfig& config);

  // A creation through AddBridgeLater, from its reservation to its answer.
  // Guarded by the registry lock.
  struct PendingCreation {
    enum class Stage { looking_up, building, cancelled } stage = Stage::looking_up;
    AddDone done;  // taken by whoever answers the creation
    // Set by a cancel that came while the bridge was being built.
    std::function<void(std::unique_ptr<Bridge>)> released;
  };

  // Ids and names of bridges being built outside the lock: taken already.
  struct Reservation {
    std::string id;
    std::string name;
    std::uint64_t generated = 0;               // the counter's number it took, 0 for none
    std::shared_ptr<PendingCreation> pending;  // AddBridgeLater's only
  };
  // Under the lock: checks and sets the id and name and reserves them.
  Reservation Reserve(BridgeConfig& config, const std::optional<std::string>& id);
  // Under the lock: gives a reservation back. After a failed build its
  // number goes to the next bridge; a cancelled one keeps it (a DELETE may
  // have named it).
  void Unreserve(const Reservation& reservation, bool give_number_back = true);
  // The names of the file's bridges, looked up while the calling thread runs
  // the loop; nullopt once `stop_requested` answers true or the loop stopped.
  std::optional<BridgeNames> WaitForStartupNames(const std::vector<const BridgeConfig*>& configs,
                                                 const std::function<bool()>& stop_requested);
  // The end of a pending creation once its names are back, on the loop.
  void FinishCreation(const Reservation& reservation, BridgeConfig&& config, const BridgeNames& names,
                      const std::function<void(Bridge&)>& on_added);
  // Registers a built bridge in place of its reservation; see AddBridge.
  Bridge* Register(const Reservation& reservation, std::unique_ptr<Bridge> bridge,
                   const std::function<void(Bridge&)>& on_added);

  // Lets a lookup whose answer comes after the Gateway is gone find it gone.
  struct Life {
    explicit Life(Gateway* g) : gateway(g) {}
    std::mutex mutex;  // held while a late answer uses the Gateway
    Gateway* gateway;  // null once destroyed
  };

  boost::asio::io_context& io_;
  mutable std::recursive_mutex mutex_;  // guards everything below
  Bridges bridges_;
  std::vector<Reservation> reserved_;
  std::optional<RestAPI> rest_api_;  // present when the admin table enables it
  bool metrics_enabled_ = false;
  std::uint64_t next_id_ = 1;  // next generated id; never goes back
  bool stopping_ = false;      // Stop has run: AddBridgeLater adds nothing more
  const std::shared_ptr<Life> life_ = std::make_shared<Life>(this);
};

// Body of every event-loop thread: runs `io` until it returns. An exception
// escaping a handler is logged and ends this thread's loop only.
void ThreadMain(boost::asio::io_context& io, std::size_t index);

// "ThreadMain[<index>](0x<thread id>)" for the calling thread.
std::string MakeLabelWithThreadId(std::size_t index);

// Switches terminal echo on standard input off (true) or on (false). While it
// is off, SIGINT, SIGQUIT, SIGTERM and SIGHUP put the terminal's settings back
// before they end the process. Failures (standard input is no terminal) are
// ignored. Main thread only.
void HideInputFromStdin(bool hide);

}  // namespace quibio::gateway
