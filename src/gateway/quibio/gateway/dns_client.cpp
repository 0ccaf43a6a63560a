// The lookup thread of DnsClient: a c-ares channel, its sockets watched
// with poll beside an eventfd that wakes the thread for new lookups. The
// mutex guards only the queue of new lookups and the stop flag; everything
// else belongs to the thread.
#include "quibio/gateway/dns_client.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>

namespace quibio::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// How often at most resolv.conf is looked at for a change.
constexpr std::chrono::seconds kSettingsCheck{1};

// The system resolver's errors for c-ares's.
boost::system::error_code ErrorOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
    case ARES_ENONAME: return boost::asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED: return boost::asio::error::host_not_found_try_again;
    case ARES_ENOMEM: return boost::asio::error::no_memory;
    default: return boost::asio::error::no_recovery;
  }
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

struct DnsClient::Core {
  // The file's identity and last change, to notice an edit or a replacement.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };

  static FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    return stamp;
  }

  struct Queued {
    std::string host;
    int socktype;
    Done done;
  };
  // A lookup handed to c-ares; answered once, by c-ares or by its deadline.
  struct Pending {
    std::string host;
    int socktype;
    Done done;
    Clock::time_point deadline;
  };
  // A c-ares channel and its sockets. A channel whose resolv.conf changed
  // is retired: its lookups are asked again on the new one and it goes once
  // its queries have ended (destroying it earlier would cut them off inside
  // c-ares).
  struct Channel {
    Core* core = nullptr;
    ares_channel handle = nullptr;
    std::map<int, short> sockets;  // and the events they wait for
    std::size_t queries = 0;       // not yet called back
  };
  // The argument of one c-ares query: freed by its callback, which c-ares
  // calls exactly once (also when the channel is destroyed).
  struct QueryArg {
    Channel* channel;
    std::uint64_t id;
  };

  explicit Core(Settings s) : settings(std::move(s)) {}
  ~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Any thread.
  void Add(Queued queued) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(queued));
      wake = !wake_pending;
      wake_pending = true;
    }
    if (wake) Wake();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    Wake();
  }
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // The thread.
  void Run() {
    Open();
    std::vector<Queued> taken;
    std::vector<pollfd> polled;
    std::vector<Channel*> owners;  // of polled[i]
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        taken.swap(queue);
        wake_pending = false;
      }
      // Lookups still out move to the new servers too.
      if ((!taken.empty() || !pending.empty()) && Clock::now() - checked >= kSettingsCheck) ReopenIfChanged();
      for (auto& q : taken) Start(std::move(q));
      taken.clear();
      ExpireOverdue();
      DropEndedChannels();

      polled.assign(1, {wake_fd, POLLIN, 0});
      owners.assign(1, nullptr);
      int wait_ms = -1;
      const auto watch = [&](Channel& c) {
        for (const auto& [fd, events] : c.sockets) {
          polled.push_back({fd, events, 0});
          owners.push_back(&c);
        }
        if (!c.handle || c.queries == 0) return;
        // Wakes at least every kSettingsCheck for resolv.conf.
        timeval max{kSettingsCheck.count(), 0}, tv{};
        const timeval* t = ares_timeout(c.handle, &max, &tv);
        const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      };
      watch(*current);
      for (auto& c : retired) watch(*c);
      if (!deadlines.empty()) {
        const auto until =
            std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
        const int ms = static_cast<int>(std::max<long long>(until.count(), 0));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
      const int ready = ::poll(polled.data(), polled.size(), wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (polled[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        const short r = polled[i].revents;
        if (!r) continue;
        const int fd = polled[i].fd;
        ares_process_fd(owners[i]->handle, (r & (POLLIN | POLLERR | POLLHUP)) ? fd : ARES_SOCKET_BAD,
                        (r & POLLOUT) ? fd : ARES_SOCKET_BAD);
      }
      // Retries and c-ares's own timeouts.
      if (current->handle) ares_process_fd(current->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      for (auto& c : retired) ares_process_fd(c->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    Close();
  }

  // A channel on the current settings.
  void Open() {
    stamp = StampOf(settings.resolv_conf);
    checked = Clock::now();
    current = std::make_unique<Channel>();
    current->core = this;
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF;
    options.sock_state_cb = &Core::SocketState;
    options.sock_state_cb_data = current.get();
    options.resolvconf_path = const_cast<char*>(settings.resolv_conf.c_str());
    // c-ares's own defaults (4 attempts) differ from the system resolver's:
    // take resolv.conf's (and RES_OPTIONS') as glibc reads them.
    int timeout_ms = 5000, attempts = 2;
    struct __res_state state {};
    if (settings.resolv_conf == "/etc/resolv.conf" && res_ninit(&state) == 0) {
      timeout_ms = state.retrans * 1000;
      attempts = state.retry;
      res_nclose(&state);
    }
    if (settings.timeout) timeout_ms = static_cast<int>(settings.timeout->count());
    if (settings.attempts) attempts = *settings.attempts;
    options.timeout = std::max(timeout_ms, 1);
    options.tries = std::max(attempts, 1);
    mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (settings.port) {
      options.udp_port = *settings.port;
      options.tcp_port = *settings.port;
      mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    }
    ares_channel opened = nullptr;
    if (ares_init_options(&opened, &options, mask) != ARES_SUCCESS) {
      // Without a channel every lookup fails until resolv.conf changes.
      limit = std::chrono::milliseconds(0);
      return;
    }
    current->handle = opened;
    int servers = 1;
    ares_options saved{};
    int saved_mask = 0;
    if (ares_save_options(opened, &saved, &saved_mask) == ARES_SUCCESS) {
      servers = std::max(saved.nservers, 1);
      ares_destroy_options(&saved);
    }
    // The system resolver's whole wait: each attempt asks each server once
    // for the timeout. c-ares doubles the timeout of later rounds.
    limit = std::chrono::milliseconds(static_cast<long long>(options.timeout) * options.tries * servers);
  }

  void ReopenIfChanged() {
    checked = Clock::now();
    if (StampOf(settings.resolv_conf) == stamp) return;
    if (current->handle && current->queries > 0) {
      retired.push_back(std::move(current));
    } else if (current->handle) {
      ares_destroy(current->handle);
    }
    Open();
    for (const auto& [id, lookup] : pending) Query(id);
  }

  // Retired channels whose queries have all ended.
  void DropEndedChannels() {
    for (auto it = retired.begin(); it != retired.end();) {
      if ((*it)->queries > 0) {
        ++it;
        continue;
      }
      ares_destroy((*it)->handle);
      it = retired.erase(it);
    }
  }

  void Close() {
    pending.clear();  // the answers of the destruction find no one
    for (auto& c : retired) ares_destroy(c->handle);
    retired.clear();
    if (current && current->handle) ares_destroy(current->handle);
    current.reset();
  }

  void Start(Queued q) {
    const std::uint64_t id = ++last_id;
    const auto deadline = Clock::now() + limit;
    pending.emplace(id, Pending{std::move(q.host), q.socktype, std::move(q.done), deadline});
    deadlines.emplace(deadline, id);
    Query(id);
  }

  void Query(std::uint64_t id) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    if (!current->handle) {
      Answer(id, {boost::asio::error::no_recovery, {}});
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = it->second.socktype;
    ++current->queries;
    // The answer may come inside this call (hosts file).
    ares_getaddrinfo(current->handle, it->second.host.c_str(), nullptr, &hints, &Core::Answered,
                     new QueryArg{current.get(), id});
  }

  // Gives lookup `id` its answer, once.
  void Answer(std::uint64_t id, DnsClient::Answer answer) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    Done done = std::move(it->second.done);
    const auto range = deadlines.equal_range(it->second.deadline);
    for (auto d = range.first; d != range.second; ++d) {
      if (d->second != id) continue;
      deadlines.erase(d);
      break;
    }
    pending.erase(it);
    done(std::move(answer));
  }

  void ExpireOverdue() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now)
      Answer(deadlines.begin()->second, {boost::asio::error::host_not_found_try_again, {}});
  }

  static void Answered(void* arg, int status, int, ares_addrinfo* info) {
    auto* query = static_cast<QueryArg*>(arg);
    Channel* channel = query->channel;
    const std::uint64_t id = query->id;
    delete query;
    --channel->queries;
    Core* core = channel->core;
    // A retired channel's lookups were asked again on the current one.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED || channel != core->current.get()) {
      if (info) ares_freeaddrinfo(info);
      return;
    }
    DnsClient::Answer answer;
    if (status != ARES_SUCCESS) answer.error = ErrorOf(status);
    if (info) {
      for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
        if (node->ai_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
          boost::asio::ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
          answer.addresses.emplace_back(boost::asio::ip::address_v4(bytes));
        } else if (node->ai_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
          boost::asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
          answer.addresses.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
      }
      ares_freeaddrinfo(info);
    }
    if (!answer.error && answer.addresses.empty()) answer.error = boost::asio::error::host_not_found;
    core->Answer(id, std::move(answer));
  }

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* channel = static_cast<Channel*>(data);
    if (!readable && !writable) {
      channel->sockets.erase(fd);
      return;
    }
    channel->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }

  const Settings settings;
  int wake_fd = -1;

  std::mutex mutex;
  std::vector<Queued> queue;  // guarded
  bool wake_pending = false;  // guarded: the eventfd has been written since the last take
  bool stopping = false;      // guarded

  // The thread's.
  std::unique_ptr<Channel> current;               // never null while the thread runs
  std::vector<std::unique_ptr<Channel>> retired;  // with queries still out
  std::map<std::uint64_t, Pending> pending;
  std::multimap<Clock::time_point, std::uint64_t> deadlines;
  std::uint64_t last_id = 0;
  std::chrono::milliseconds limit{0};  // a lookup's whole wait
  FileStamp stamp;                     // of resolv.conf, when the current channel was opened
  Clock::time_point checked;           // when resolv.conf was last looked at
};

DnsClient::DnsClient() : DnsClient(Settings{}) {}

DnsClient::DnsClient(Settings settings) : core_(std::make_shared<Core>(std::move(settings))) {}

DnsClient::~DnsClient() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  core_->Stop();
  thread_.join();
}

void DnsClient::Lookup(std::string host, int socktype, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        InitLibraryOnce();
        if (core_->wake_fd < 0) core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (core_->wake_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
        thread_ = std::thread([core = core_] { core->Run(); });
      } catch (const std::exception&) {
        done(Answer{boost::asio::error::no_memory, {}});
        return;
      }
    }
  }
  core_->Add({std::move(host), socktype, std::move(done)});
}

}  // namespace quibio::gateway
