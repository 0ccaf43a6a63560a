// The lookup thread of DnsClient: c-ares channels, their sockets watched
// with poll beside an eventfd that wakes the thread for new requests. The
// mutex guards only the queue of requests and the stop flag; everything else
// belongs to the thread.
//
// c-ares may call a query back inside the call that sends it (a send that
// fails, the hosts file). Callbacks therefore only record what came and
// mark the lookup; the lookups are moved on once the c-ares call is over,
// never while a container of them is being walked.
#include "quibio/gateway/dns_client.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>

namespace quibio::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::address;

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

// Destination address selection as glibc's getaddrinfo does it (RFC 6724
// with glibc's default policy table; /etc/gai.conf is not read): rules 1
// (usable), 2 (matching scope), 5 (matching label), 6 (precedence), 8
// (smaller scope), 9 (longest matching prefix; for IPv4 only within the
// source's subnet) and 10 (order kept).
// The address of an AF_INET or AF_INET6 socket address.
boost::asio::ip::address FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return boost::asio::ip::address_v4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, b.size());
  return boost::asio::ip::address_v6(b, in6->sin6_scope_id);
}

class AddressOrder {
 public:
  static void Sort(std::vector<address>& addresses) {
    if (addresses.size() < 2) return;
    std::vector<Entry> entries;
    entries.reserve(addresses.size());
    Interfaces interfaces;
    for (const auto& a : addresses) entries.push_back(Describe(a));
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return Before(a, b, interfaces); });
    for (std::size_t i = 0; i < entries.size(); ++i) addresses[i] = entries[i].destination;
  }

 private:
  using Bytes = boost::asio::ip::address_v6::bytes_type;
  struct Entry {
    address destination;
    bool usable = false;
    address source;
  };
  // The interface addresses and their prefix lengths, read once per sort
  // when rule 9 is reached.
  struct Interfaces {
    bool read = false;
    std::vector<std::pair<address, int>> list;
    int PrefixOf(const address& a) {
      if (!read) Read();
      for (const auto& [at, prefix] : list)
        if (at == a) return prefix;
      return a.is_v4() ? 32 : 128;
    }
    void Read() {
      read = true;
      ifaddrs* all = nullptr;
      if (::getifaddrs(&all) != 0) return;
      for (const ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
          list.emplace_back(FromSockaddr(reinterpret_cast<const sockaddr*>(in)),
                            std::popcount(static_cast<std::uint32_t>(mask->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* mask = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
          int bits = 0;
          for (const auto byte : mask->sin6_addr.s6_addr) bits += std::popcount(static_cast<unsigned>(byte));
          list.emplace_back(FromSockaddr(i->ifa_addr), bits);
        }
      }
      ::freeifaddrs(all);
    }
  };

  // The source address the kernel would use towards `a` (a UDP connect
  // sends nothing); unusable when there is no route.
  static Entry Describe(const address& a) {
    Entry e;
    e.destination = a;
    sockaddr_storage to{};
    socklen_t length = 0;
    if (a.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&to);
      in->sin_family = AF_INET;
      in->sin_port = htons(9);
      const auto b = a.to_v4().to_bytes();
      std::memcpy(&in->sin_addr, b.data(), b.size());
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(9);
      const auto b = a.to_v6().to_bytes();
      std::memcpy(&in6->sin6_addr, b.data(), b.size());
      in6->sin6_scope_id = static_cast<std::uint32_t>(a.to_v6().scope_id());
      length = sizeof *in6;
    }
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return e;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_length) == 0) {
      e.usable = true;
      e.source = FromSockaddr(reinterpret_cast<sockaddr*>(&from));
    }
    ::close(fd);
    return e;
  }

  static Bytes Mapped(const address& a) {
    if (a.is_v6()) return a.to_v6().to_bytes();
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }

  static int Scope(const address& a) {
    if (a.is_v4()) {
      const auto v = a.to_v4().to_uint();
      if ((v >> 24) == 127 || (v >> 16) == 0xa9fe) return 2;
      if ((v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8) return 5;
      return 14;
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return Scope(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    if (b[0] == 0xff) return b[1] & 0x0f;
    if (v6.is_loopback() || v6.is_link_local()) return 2;
    if (v6.is_site_local()) return 5;
    return 14;
  }

  static bool InPrefix(const Bytes& a, const Bytes& prefix, int bits) {
    for (int i = 0; i < bits; ++i) {
      const int mask = 0x80 >> (i % 8);
      if ((a[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
    }
    return true;
  }

  // glibc's default label and precedence tables.
  struct Policy {
    Bytes prefix;
    int bits;
    int label;
    int precedence;
  };
  static Policy Of(const address& a) {
    static const std::array<Policy, 5> policies = {
        Policy{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0, 50},
        Policy{{0x20, 0x02}, 16, 2, 30},
        Policy{{}, 96, 3, 20},
        Policy{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 4, 10},
        Policy{{}, 0, 1, 40},
    };
    const Bytes b = Mapped(a);
    // Labels of their own without a precedence of their own.
    if (InPrefix(b, {0xfe, 0xc0}, 10)) return {{}, 10, 5, 40};
    if (InPrefix(b, {0xfc}, 7)) return {{}, 7, 6, 40};
    if (InPrefix(b, {0x20, 0x01, 0, 0}, 32)) return {{}, 32, 7, 40};
    for (const auto& p : policies)
      if (InPrefix(b, p.prefix, p.bits)) return p;
    return policies.back();
  }

  // Leading bits `destination` shares with its source, as rule 9 counts them.
  static int Matching(const Entry& e, Interfaces& interfaces) {
    const int source_prefix = interfaces.PrefixOf(e.source);
    if (e.destination.is_v4()) {
      const std::uint32_t d = e.destination.to_v4().to_uint(), s = e.source.to_v4().to_uint();
      const std::uint32_t mask = source_prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - source_prefix);
      if ((d & mask) != (s & mask)) return 0;
      return std::countl_zero(d ^ s);
    }
    const Bytes d = e.destination.to_v6().to_bytes(), s = e.source.to_v6().to_bytes();
    int bits = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const auto x = static_cast<std::uint8_t>(d[i] ^ s[i]);
      bits += std::countl_zero(x);
      if (x) break;
    }
    return std::min(bits, source_prefix);
  }

  static bool Before(const Entry& a, const Entry& b, Interfaces& interfaces) {
    if (a.usable != b.usable) return a.usable;  // rule 1
    if (!a.usable) return false;
    const int scope_a = Scope(a.destination), scope_b = Scope(b.destination);
    const bool scope_match_a = scope_a == Scope(a.source), scope_match_b = scope_b == Scope(b.source);
    if (scope_match_a != scope_match_b) return scope_match_a;  // rule 2
    const Policy pa = Of(a.destination), pb = Of(b.destination);
    const bool label_a = pa.label == Of(a.source).label, label_b = pb.label == Of(b.source).label;
    if (label_a != label_b) return label_a;                                    // rule 5
    if (pa.precedence != pb.precedence) return pa.precedence > pb.precedence;  // rule 6
    if (scope_a != scope_b) return scope_a < scope_b;                          // rule 8
    if (a.source.is_v4() == b.source.is_v4()) {                                // rule 9
      const int ma = Matching(a, interfaces), mb = Matching(b, interfaces);
      if (ma != mb) return ma > mb;
    }
    return false;  // rule 10
  }
};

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

  // A request from another thread: a lookup to start (with `done`) or the
  // lookups of a name to drop (without).
  struct Queued {
    std::string host;
    int socktype;
    Done done;
  };
  // The query of one family for the lookup's current candidate name.
  struct Family {
    explicit Family(int t) : type(t) {}
    int type;            // ns_t_a or ns_t_aaaa
    int attempt = 0;     // attempts made, the current one included
    bool out = false;    // a query is out or about to be sent again
    bool again = false;  // timed out with attempts left: ask again
    int status = ARES_SUCCESS;
    std::vector<address> addresses;
  };
  // A lookup: the hosts file, then the DNS candidates in the order glibc
  // tries them.
  struct Pending {
    Pending(std::string h, int s, Done d) : host(std::move(h)), socktype(s), done(std::move(d)) {}
    std::string host;
    int socktype;
    Done done;
    std::uint64_t round = 0;  // which queries' answers still count
    std::vector<std::string> candidates;
    std::size_t next = 0;       // the candidate being asked
    bool as_is_first = false;   // candidates[0] is the name as given, asked first
    bool as_is_last = false;    // the last candidate is the name as given
    int saved = ARES_SUCCESS;   // the first as-is candidate's failure
    int last = ARES_ENOTFOUND;  // the latest candidate's failure
    bool got_nodata = false;
    bool got_servfail = false;
    std::array<Family, 2> families{Family{ns_t_a}, Family{ns_t_aaaa}};
  };
  // A c-ares channel and its sockets. A channel whose resolv.conf changed
  // is retired: its lookups start again on the new one and it goes once its
  // queries have ended (destroying it earlier would cut them off inside
  // c-ares).
  struct Channel {
    Core* core = nullptr;
    ares_channel handle = nullptr;
    std::map<int, short> sockets;  // and the events they wait for
    std::size_t queries = 0;       // not yet called back
    // Sockets whose server refused (port unreachable) while other queries
    // may still wait on them: the next read reports the refusal, so c-ares
    // moves every query out on that server to the next one.
    std::set<int> refused;
    std::vector<int> to_read;  // refused sockets to be read once the call is over
    std::set<int> datagram;    // UDP sockets
    // c-ares moves a query answered SERVFAIL or REFUSED to the next server
    // and, once none is left, ends it as if every server had refused the
    // connection. The last such answer per question tells them apart.
    std::map<std::pair<std::string, int>, int> failed;  // question (name, type): status
  };
  // The argument of one c-ares query: freed by its callback, which c-ares
  // calls exactly once (also when the channel is destroyed).
  struct QueryArg {
    Channel* channel;
    std::uint64_t id;
    std::uint64_t round;
    std::size_t family;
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
      for (auto& q : taken) {
        if (q.done)
          Start(std::move(q));
        else
          Drop(q.host, q.socktype);
      }
      taken.clear();
      Settle();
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
        ReadRefused(*owners[i]);
      }
      // Retries and c-ares's own timeouts.
      if (current->handle) {
        ares_process_fd(current->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        ReadRefused(*current);
      }
      for (auto& c : retired) {
        ares_process_fd(c->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        ReadRefused(*c);
      }
      Settle();
    }
    Close();
  }

  // A channel on the current settings; the search list and ndots are kept
  // here, as the walk through them is the lookup's own.
  void Open() {
    stamp = StampOf(settings.resolv_conf);
    checked = Clock::now();
    current = std::make_unique<Channel>();
    current->core = this;
    // c-ares's own defaults (4 attempts) differ from the system resolver's:
    // take resolv.conf's (and RES_OPTIONS') as glibc reads them; glibc
    // waits 1 s at least ("timeout:0").
    int timeout_ms = 5000;
    attempts = 2;
    struct __res_state state {};
    if (settings.resolv_conf == "/etc/resolv.conf" && res_ninit(&state) == 0) {
      timeout_ms = std::max(state.retrans, 1) * 1000;
      attempts = state.retry;
      res_nclose(&state);
    }
    if (settings.timeout) timeout_ms = static_cast<int>(settings.timeout->count());
    if (settings.attempts) attempts = *settings.attempts;
    attempts = std::max(attempts, 1);
    ares_options options{};
    options.resolvconf_path = const_cast<char*>(settings.resolv_conf.c_str());
    options.lookups = const_cast<char*>("f");
    int mask = ARES_OPT_RESOLVCONF;
    // The search list and ndots as c-ares reads them (LOCALDOMAIN and
    // RES_OPTIONS included).
    search.clear();
    ndots = 1;
    ares_channel probe = nullptr;
    if (ares_init_options(&probe, &options, mask | ARES_OPT_LOOKUPS) == ARES_SUCCESS) {
      ares_options saved{};
      int saved_mask = 0;
      if (ares_save_options(probe, &saved, &saved_mask) == ARES_SUCCESS) {
        for (int i = 0; i < saved.ndomains; ++i) search.emplace_back(saved.domains[i]);
        ndots = saved.ndots;
        ares_destroy_options(&saved);
      }
      // The hosts file is read through this channel, which sends nothing.
      if (!files)
        files = probe;
      else
        ares_destroy(probe);
    }
    options.sock_state_cb = &Core::SocketState;
    options.sock_state_cb_data = current.get();
    options.timeout = std::max(timeout_ms, 1);
    // One try over every server per query; the attempts are the lookup's.
    options.tries = 1;
    options.ndomains = 0;
    options.domains = nullptr;
    options.lookups = const_cast<char*>("b");
    mask |=
        ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    if (settings.port) {
      options.udp_port = *settings.port;
      options.tcp_port = *settings.port;
      mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    }
    ares_channel opened = nullptr;
    // Without a channel every DNS lookup fails until resolv.conf changes.
    if (ares_init_options(&opened, &options, mask) != ARES_SUCCESS) return;
    KeepSystemServers(opened);
    ares_set_socket_functions(opened, &kSocketFunctions, current.get());
    current->handle = opened;
  }

  // glibc asks the first MAXNS (3) servers of resolv.conf and no other;
  // c-ares would ask every one listed.
  static void KeepSystemServers(ares_channel channel) {
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return;
    ares_addr_port_node* last = servers;
    for (int n = 1; last && n < MAXNS; ++n) last = last->next;
    if (last && last->next) {
      ares_addr_port_node* rest = last->next;
      last->next = nullptr;
      ares_set_servers_ports(channel, servers);
      last->next = rest;
    }
    ares_free_data(servers);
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
    // Answers given inside Begin are handled by Settle, after this walk.
    std::vector<std::uint64_t> ids;
    ids.reserve(pending.size());
    for (const auto& entry : pending) ids.push_back(entry.first);
    for (const auto id : ids) Begin(id);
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
    if (files) ares_destroy(files);
    files = nullptr;
  }

  void Start(Queued q) {
    const std::uint64_t id = ++last_id;
    pending.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                    std::forward_as_tuple(std::move(q.host), q.socktype, std::move(q.done)));
    Begin(id);
  }

  void Drop(const std::string& host, int socktype) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.host == host && it->second.socktype == socktype)
        it = pending.erase(it);  // their queries' answers find no one
      else
        ++it;
    }
  }

  // (Re)starts lookup `id` from the hosts file.
  void Begin(std::uint64_t id) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending& p = it->second;
    ++p.round;
    std::vector<address>& local = from_file;
    local.clear();
    if (files) {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = p.socktype;
      hints.ai_flags = ARES_AI_NOSORT;
      // Answered inside the call: the channel only reads the hosts file.
      ares_getaddrinfo(files, p.host.c_str(), nullptr, &hints, &Core::FromFile, &local);
    }
    if (!local.empty()) {
      std::vector<address> found;
      found.swap(local);
      AddressOrder::Sort(found);
      Finish(id, {{}, std::move(found)});
      return;
    }
    Candidates(p);
    p.next = 0;
    p.saved = ARES_SUCCESS;
    p.last = ARES_ENOTFOUND;
    p.got_nodata = p.got_servfail = false;
    Ask(id, p);
  }

  // The names to ask, in glibc's order: as given first when it has ndots
  // dots or more (or ends in a dot: then alone), then with each search
  // domain, then as given when not asked yet.
  void Candidates(Pending& p) const {
    const std::string& name = p.host;
    p.candidates.clear();
    p.as_is_first = p.as_is_last = false;
    const bool trailing = !name.empty() && name.back() == '.';
    const auto dots = std::count(name.begin(), name.end(), '.');
    if (trailing || dots >= ndots) {
      p.candidates.push_back(name);
      p.as_is_first = true;
      if (trailing) return;
    }
    bool root_listed = false;
    for (std::string domain : search) {
      if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
      if (domain.empty()) {
        root_listed = true;
        p.candidates.push_back(name);
      } else {
        p.candidates.push_back(name + "." + domain);
      }
    }
    if (!p.as_is_first && !root_listed) {
      p.candidates.push_back(name);
      p.as_is_last = true;
    }
  }

  // Asks both families of the current candidate.
  void Ask(std::uint64_t id, Pending& p) {
    ++p.round;
    for (std::size_t f = 0; f < p.families.size(); ++f) {
      Family& family = p.families[f];
      family.attempt = 0;
      family.again = false;
      family.status = ARES_SUCCESS;
      family.addresses.clear();
      family.out = true;
    }
    // The first send may answer inside the call: both are marked out first.
    for (std::size_t f = 0; f < p.families.size(); ++f) Send(id, p, f);
  }

  void Send(std::uint64_t id, Pending& p, std::size_t f) {
    Family& family = p.families[f];
    ++family.attempt;
    family.out = true;
    if (!current->handle) {
      family.out = false;
      family.status = ARES_ENOTINITIALIZED;
      touched.push_back(id);
      return;
    }
    ++current->queries;
    const std::string name = p.candidates[p.next];
    ares_query(current->handle, name.c_str(), ns_c_in, family.type, &Core::Answered,
               new QueryArg{current.get(), id, p.round, f});
    ReadRefused(*current);
  }

  // Moves on every lookup whose queries were answered, until none is left.
  void Settle() {
    while (!touched.empty()) {
      std::vector<std::uint64_t> ids;
      ids.swap(touched);
      for (const auto id : ids) Advance(id);
    }
  }

  void Advance(std::uint64_t id) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending& p = it->second;
    for (std::size_t f = 0; f < p.families.size(); ++f) {
      if (!p.families[f].again) continue;
      p.families[f].again = false;
      Send(id, p, f);
    }
    for (const auto& family : p.families)
      if (family.out || family.again) return;
    std::vector<address> found;
    for (const auto& family : p.families)
      found.insert(found.end(), family.addresses.begin(), family.addresses.end());
    if (!found.empty()) {
      AddressOrder::Sort(found);
      Finish(id, {{}, std::move(found)});
      return;
    }
    const int a = p.families[0].status, aaaa = p.families[1].status;
    const auto answered = [](int s) {
      return s == ARES_ENOTFOUND || s == ARES_ENODATA || s == ARES_ESERVFAIL;
    };
    // The A query's outcome unless it had no data; a family given up counts
    // as the other's answer.
    int status = a == ARES_ENODATA ? aaaa : a;
    if (a == ARES_ETIMEOUT && answered(aaaa)) status = aaaa;
    if (aaaa == ARES_ETIMEOUT && answered(a)) status = a;
    p.last = status;
    bool go_on = true;
    if (p.next == 0 && p.as_is_first) {
      p.saved = status;
    } else if (status == ARES_ECONNREFUSED) {
      Finish(id, {ErrorOf(status), {}});
      return;
    } else if (status == ARES_ENODATA) {
      p.got_nodata = true;
    } else if (status == ARES_ESERVFAIL) {
      p.got_servfail = true;
    } else if (status != ARES_ENOTFOUND) {
      go_on = false;
    }
    if (go_on && p.next + 1 < p.candidates.size()) {
      ++p.next;
      Ask(id, p);
      return;
    }
    // A walk ended early still asks the name as given, when that comes last.
    if (!go_on && p.as_is_last && p.next + 1 < p.candidates.size()) {
      p.next = p.candidates.size() - 1;
      Ask(id, p);
      return;
    }
    int final_status = p.last;
    if (p.saved != ARES_SUCCESS)
      final_status = p.saved;
    else if (p.got_nodata)
      final_status = ARES_ENODATA;
    else if (p.got_servfail)
      final_status = ARES_ESERVFAIL;
    Finish(id, {ErrorOf(final_status), {}});
  }

  // Gives lookup `id` its answer, once.
  void Finish(std::uint64_t id, DnsClient::Answer answer) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    Done done = std::move(it->second.done);
    pending.erase(it);
    done(std::move(answer));
  }

  // A refusal one query learnt is read by every other query out on that
  // socket: c-ares then moves them all to the next server.
  void ReadRefused(Channel& c) {
    while (c.handle && !c.to_read.empty()) {
      const int fd = c.to_read.back();
      c.to_read.pop_back();
      if (c.refused.count(fd)) ares_process_fd(c.handle, fd, ARES_SOCKET_BAD);
    }
  }

  static void FromFile(void* arg, int status, int, ares_addrinfo* info) {
    auto* local = static_cast<std::vector<address>*>(arg);
    if (info) {
      if (status == ARES_SUCCESS)
        for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next)
          if (node->ai_family == AF_INET || node->ai_family == AF_INET6)
            local->push_back(FromSockaddr(node->ai_addr));
      ares_freeaddrinfo(info);
    }
  }

  // A query's answer: recorded, the lookup moved on by Settle.
  static void Answered(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* query = static_cast<QueryArg*>(arg);
    const QueryArg q = *query;
    delete query;
    Channel& channel = *q.channel;
    --channel.queries;
    Core* core = channel.core;
    // The notes of failed answers are kept while queries are out.
    struct ClearNotes {
      Channel& c;
      ~ClearNotes() {
        if (c.queries == 0) c.failed.clear();
      }
    } clear_notes{channel};
    // A retired channel's lookups were started again on the current one.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED || &channel != core->current.get()) return;
    const auto it = core->pending.find(q.id);
    if (it == core->pending.end() || it->second.round != q.round) return;
    Pending& p = it->second;
    Family& family = p.families[q.family];
    family.out = false;
    if (status == ARES_ECONNREFUSED) {
      std::string key = p.candidates[p.next];
      while (!key.empty() && key.back() == '.') key.pop_back();
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto failed = channel.failed.find({key, family.type});
      if (failed != channel.failed.end()) status = failed->second;
    }
    if (status == ARES_SUCCESS) {
      hostent* host = nullptr;
      status = family.type == ns_t_a ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                                     : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
      if (status == ARES_SUCCESS && host) {
        for (char** a = host->h_addr_list; *a; ++a) {
          if (host->h_addrtype == AF_INET) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), *a, bytes.size());
            family.addresses.emplace_back(boost::asio::ip::address_v4(bytes));
          } else if (host->h_addrtype == AF_INET6) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), *a, bytes.size());
            family.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
          }
        }
      }
      if (host) ares_free_hostent(host);
      if (status == ARES_SUCCESS && family.addresses.empty()) status = ARES_ENODATA;
    }
    family.status = status;
    if (status == ARES_ETIMEOUT && family.attempt < core->attempts) family.again = true;
    core->touched.push_back(q.id);
  }

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* channel = static_cast<Channel*>(data);
    if (!readable && !writable) {
      channel->sockets.erase(fd);
      return;
    }
    channel->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }

  // The sockets c-ares opens, as it would open them, but seeing every
  // refusal a send or a read learns.
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data) {
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0 && type == SOCK_DGRAM) static_cast<Channel*>(data)->datagram.insert(fd);
    return fd;
  }
  static int CloseSocket(ares_socket_t fd, void* data) {
    static_cast<Channel*>(data)->refused.erase(fd);
    static_cast<Channel*>(data)->datagram.erase(fd);
    return ::close(fd);
  }
  // Notes a server's SERVFAIL or REFUSED answer to a question.
  static void NoteFailure(Channel& channel, const unsigned char* answer, ares_ssize_t length) {
    if (length < 12) return;
    const int rcode = answer[3] & 0x0f;
    if (rcode != ns_r_servfail && rcode != ns_r_refused) return;
    char* name = nullptr;
    long used = 0;
    if (ares_expand_name(answer + 12, answer, static_cast<int>(length), &name, &used) != ARES_SUCCESS) return;
    if (12 + used + 4 <= length) {
      const int type = (answer[12 + used] << 8) | answer[12 + used + 1];
      std::string key(name);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      channel.failed[{std::move(key), type}] = rcode == ns_r_servfail ? ARES_ESERVFAIL : ARES_EREFUSED;
    }
    ares_free_string(name);
  }
  static int ConnectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length, void*) {
    return ::connect(fd, to, length);
  }
  static ares_ssize_t ReceiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                                  ares_socklen_t* from_length, void* data) {
    auto* channel = static_cast<Channel*>(data);
    if (channel->refused.count(fd)) {
      errno = ECONNREFUSED;
      return -1;
    }
    const ares_ssize_t n = ::recvfrom(fd, buffer, length, flags, from, from_length);
    if (n < 0 && errno == ECONNREFUSED) channel->refused.insert(fd);
    if (n > 0 && channel->datagram.count(fd)) NoteFailure(*channel, static_cast<unsigned char*>(buffer), n);
    return n;
  }
  static ares_ssize_t SendVector(ares_socket_t fd, const iovec* parts, int count, void* data) {
    const ares_ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == ECONNREFUSED) {
      const int error = errno;
      auto* channel = static_cast<Channel*>(data);
      channel->refused.insert(fd);
      channel->to_read.push_back(fd);
      errno = error;
    }
    return n;
  }
  static constexpr ares_socket_functions kSocketFunctions{&OpenSocket, &CloseSocket, &ConnectSocket,
                                                          &ReceiveFrom, &SendVector};

  const Settings settings;
  int wake_fd = -1;

  std::mutex mutex;
  std::vector<Queued> queue;  // guarded
  bool wake_pending = false;  // guarded: the eventfd has been written since the last take
  bool stopping = false;      // guarded

  // The thread's.
  std::unique_ptr<Channel> current;               // never null while the thread runs
  std::vector<std::unique_ptr<Channel>> retired;  // with queries still out
  ares_channel files = nullptr;                   // reads the hosts file only
  std::map<std::uint64_t, Pending> pending;
  std::vector<std::uint64_t> touched;  // lookups whose queries were answered
  std::vector<address> from_file;      // the hosts file's answer to the lookup being begun
  std::uint64_t last_id = 0;
  int attempts = 2;  // per query, as resolv.conf says
  int ndots = 1;     // and the search list, as resolv.conf says
  std::vector<std::string> search;
  FileStamp stamp;            // of resolv.conf, when the current channel was opened
  Clock::time_point checked;  // when resolv.conf was last looked at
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
  bool started = true;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        InitLibraryOnce();
        if (core_->wake_fd < 0) core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (core_->wake_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
        thread_ = std::thread([core = core_] { core->Run(); });
      } catch (const std::exception&) {
        started = false;
      }
    }
  }
  // Answered without the lock: Forget may be called under the caller's.
  if (!started) return done(Answer{boost::asio::error::no_memory, {}});
  core_->Add({std::move(host), socktype, std::move(done)});
}

void DnsClient::Forget(std::string host, int socktype) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
  }
  core_->Add({std::move(host), socktype, nullptr});
}

}  // namespace quibio::gateway
