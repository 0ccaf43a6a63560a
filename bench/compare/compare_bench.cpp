// The gateway next to the relays people use, on loopback, in one run:
// connection rate, one and eight bulk streams, TLS termination, and UDP
// carried over TCP through two relays. Prints one table of medians and the
// ratios the gateway is held to.
//
//   compare_bench [--rounds N] [--threads N] [--only conn,streams,tls,udp] [--connections N]
//                 [--parallel N] [--seconds N] [--tls-mib N] [--udp-rate N] [--gateway PATH] [--keep 1]
//                 [--relays quibio,haproxy,nginx,socat,stunnel] [--haproxy-threads N]
//
// Relays: the built gateway (thread_count = --threads, default the number
// of cores this process may use), haproxy (mode tcp, its defaults; nbthread
// N with --haproxy-threads, to set it beside a gateway of as many threads), nginx with the stream module
// (worker_processes auto), socat -b 1M (fork per connection), and stunnel for
// TLS. A relay whose program is missing is skipped with a line saying so.
// Every figure is measured --rounds times (default 3) with the relays taken
// in turns inside each round, and the median is printed. Relay CPU is the
// user+system time of the relay's whole process group over the measurement.
// Every program it starts is stopped on exit; nothing leaves loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::Child;
using bench::Clock;
using bench::Connect;
using bench::EchoServer;
using bench::FreePort;
using bench::Loopback;
using bench::WaitListening;

// Serves as the send size of the bulk and TLS clients and as the receive buffer of Sink.
// MeasureTls multiplies --tls-mib by it to know the bytes it expects, so it has to stay exactly
// one MiB, and it is cast to int for SSL_write.
constexpr std::size_t kChunk = 1 << 20;
// MeasureUdp divides received bytes by this to get datagrams. The table's labels spell out 1,200
// as text, so a change here needs one there too.
constexpr std::size_t kDatagram = 1200;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Searches four fixed directories and does not consult PATH. A name is tried in all of them before
// the next name, so with {"stunnel4", "stunnel"} any stunnel4 wins over a plain stunnel. An empty
// string means none was found.
std::string Which(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
      const std::string path = std::string(dir) + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return {};
}

// Runs a program to its end; true when it exited with 0.
bool Run(const std::vector<std::string>& argv, const fs::path& log) {
  // The pointers borrow the strings of argv, which outlive the spawn call; posix_spawn wants a
  // null pointer after the last one.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appends, unlike Child, which truncates: the certificate steps run one after another into the
  // same log, and a failed step must not lose the output of those before it.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path such as Which returns. It
  // reports failure by its return value, in which case there is no child to wait for.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status, so WIFEXITED is tested first and such an end
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User+system CPU seconds of every process in the group `pgid`, with what
// each has collected from children it reaped (socat's forks).
double GroupCpuSeconds(pid_t pgid) {
  // The kernel reports these times in clock ticks. At 100 ticks a second, a sum of 250 comes out
  // as 2.5 seconds.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  // The error_code overloads end the scan on a failure instead of throwing, as processes come and
  // go while /proc is being read.
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only directories whose names are all digits belong to processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a ')', so fields can be
    // counted only from the last one. A process that went away before the read leaves an empty
    // text and is passed over here.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the ')' and the space after it, which makes the state letter field 0.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s && f.size() < 16;) f.push_back(s);
    if (f.size() < 16) continue;
    // After the name: state(0) ppid(1) pgrp(2) ... utime(11) stime(12) cutime(13) cstime(14)
    if (std::stol(f[2]) != pgid) continue;
    // A living or not yet reaped child has a stat entry of its own, and its time moves into the
    // parent's cutime and cstime only once it is reaped, so nothing is counted twice. Callers use
    // the difference of two sums.
    total += std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  }
  return total / ticks;
}

// Accepts connections and reads each to its end on a thread of its own;
// connections that carried no data (readiness probes) are not counted.
class Sink {
 public:
  Sink() {
    // Port 0 lets the kernel choose, and getsockname below reads the choice back. The thread
    // starts last because Accept uses fd_ as soon as it runs.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Belongs between measurements, because a connection that ends later counts towards the next
  // Wait. last_end_ may keep its old value: Wait reads it only after enough connections have
  // ended, and each of those sets it.
  void Reset() {
    std::lock_guard lock(mutex_);
    bytes_ = 0;
    done_ = 0;
  }
  // Waits until `n` connections with data have ended; their bytes and the
  // time the last one ended. Nothing when they did not within `limit`.
  std::optional<std::pair<std::uint64_t, Clock::time_point>> Wait(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so connections that ended before the call count as
    // well. The byte total covers whatever ended since Reset, even beyond `n` connections.
    if (!cv_.wait_for(lock, limit, [&] { return done_ >= n; })) return std::nullopt;
    return std::make_pair(bytes_, last_end_);
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern a single attempt. Other errors end the thread, among them the
        // one accept gives after the destructor has shut the listening socket down.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Held over both additions so that the reader, which takes the same mutex before it looks
      // for `c` in open_, cannot get there first.
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      readers_.emplace_back([this, c] { Read(c); });
    }
  }
  void Read(int c) {
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      // Zero is the orderly end and a negative value a broken connection; either way the bytes
      // received so far are kept.
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    // Taken before the lock, so that waiting for other readers does not lengthen the measured
    // time.
    const auto end = Clock::now();
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock: once closed, the number can be given to a new connection,
    // and open_ must not still list it for the old one.
    open_.erase(std::find(open_.begin(), open_.end(), c));
    ::close(c);
    // WaitListening connects to a relay and closes at once, and the relay may pass that on as an
    // empty connection. Counting it would let Wait return before the real streams had ended.
    if (total == 0) return;
    bytes_ += total;
    ++done_;
    last_end_ = end;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<std::thread> readers_;
  std::uint64_t bytes_ = 0;
  int done_ = 0;
  Clock::time_point last_end_{};
};

// Receives datagrams on a loopback UDP port with a large buffer of its own,
// so that what it misses was lost before it.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 64 MiB. SO_RCVBUFFORCE may go past the system's limit but needs the privilege to do so;
    // without it the plain option is used, which the kernel caps at that limit.
    int size = 64 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A receive gives up after 100 ms, which lets Run look at stop_ even when no datagrams come.
    // Without it the join in the destructor could wait for good.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the socket is closed, since Run receives on it until it sees
  // stop_.
  ~UdpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Called after WaitQuiet, when earlier datagrams have been added. It leaves last_ alone, so
  // last() can lie before the Reset if nothing has arrived since.
  void Reset() { bytes_ = 0; }
  std::uint64_t bytes() const { return bytes_; }
  // The time is kept as a bare tick count so that it fits an atomic integer, and is turned back
  // into a time point here.
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  void Run() {
    constexpr int kBatch = 64;
    // One slot of 65,536 bytes for each message of a batch, 4 MiB in all. A UDP payload over IPv4
    // is smaller than a slot, so none is cut short and msg_len is its true size.
    std::vector<char> storage(kBatch * 65536);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop_) {
      // Set up anew for each call because the kernel writes results into the headers.
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {storage.data() + i * 65536, 65536};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued,
      // so a lone datagram is not held back until 64 have come. A timeout returns -1 and leads
      // back to the test of stop_.
      const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      std::uint64_t got = 0;
      for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
      bytes_ += got;
      // Stamped once per batch, after it was received; MeasureUdp takes it as the end of the
      // transfer.
      last_ = Clock::now().time_since_epoch().count();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<Clock::rep> last_{0};
  std::thread thread_;
};

// A relay under test: its name, its process group and the local ports of
// each measurement it takes part in (0: not measured).
struct Relay {
  std::string name;
  std::unique_ptr<Child> child;
  // These are the ports the relay itself listens on. The relay forwards `echo` to echo_server, and
  // both `sink` and `tls` to the one Sink in main.
  std::uint16_t echo = 0, sink = 0, tls = 0;
  std::unique_ptr<EchoServer> echo_server;
  // A running total since the processes started, so a measurement reads it before and after and
  // subtracts.
  double cpu() const { return child ? GroupCpuSeconds(child->pid()) : 0; }
};

// The CPUs this process may run on (all of them unless started under
// taskset): relays inherit the set, so it is the core count that matters.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A set with fewer CPUs than the machine gives the smaller count: under taskset with four CPUs
  // this is 4. The hardware count below is used only when the call fails.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

struct Options {
  int rounds = 3;
  // UsableCores runs when an Options is made, so this default follows the affinity the benchmark
  // was started with; --threads replaces it.
  int threads = UsableCores();
  std::string only = "conn,streams,tls,udp";
  int connections = 5000;
  int parallel = 32;
  int seconds = 3;
  int tls_mib = 2048;
  int udp_rate = 100000;
  // The build has to define this macro as a string literal holding the path.
  std::string gateway = QUIBIO_GATEWAY_PATH;
  bool keep = false;  // leave the configurations and logs behind
  std::string relays = "quibio,haproxy,nginx,socat,stunnel";
  int haproxy_threads = 0;  // 0: HAProxy's own choice (one per usable core)
  bool Wants(const std::string& what) const {
    // Commas around both sides make whole names match: "conn" is found in ",conn,tls," but not in
    // ",connections,". The list must have no spaces, since ", tls" does not contain ",tls,".
    return ("," + only + ",").find("," + what + ",") != std::string::npos;
  }
  bool Runs(const std::string& relay) const {
    return ("," + relays + ",").find("," + relay + ",") != std::string::npos;
  }
};

// --- connection rate -----------------------------------------------------

struct ConnResult {
  double rate = 0;    // connections per second
  double p50 = 0;     // ms, connect to echo
  double cpu_us = 0;  // relay CPU per connection
  int failed = 0;
};

// `parallel` threads share one counter and take connections from it until `connections` have been
// handed out. Each connection sends 64 bytes, reads them back and closes, so the rate covers
// set-up, one round trip and the close.
ConnResult MeasureConnections(const Relay& relay, const Options& o) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(o.parallel));
  const double cpu0 = relay.cpu();
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < o.parallel; ++t) {
    clients.emplace_back([&, t] {
      char msg[64];
      std::memset(msg, 'e', sizeof msg);
      char back[64];
      // Each value is handed out once, so the total is exact however the threads share it. With
      // 5,000 connections the values 0 to 4999 are work, and each thread stops at its first value
      // from 5000 on.
      while (next.fetch_add(1) < o.connections) {
        const auto begin = Clock::now();
        const int fd = Connect(relay.echo);
        if (fd < 0) {
          ++failed;
          continue;
        }
        // Limits each receive to 5 seconds, so that a stalled relay gives a failed connection and
        // not a run that hangs.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::size_t got = 0;
        // A short or failed send leaves `got` at 0, and the connection is counted as failed below.
        if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg)) {
          // TCP keeps no message boundaries, so the 64 bytes may come back in pieces.
          while (got < sizeof back) {
            const ssize_t n = ::recv(fd, back + got, sizeof back - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
        }
        ::close(fd);
        if (got != sizeof back) {
          ++failed;
          continue;
        }
        // Each thread writes to a vector of its own, so no lock is needed and the clients do not
        // hold each other up. The time runs from before the connect to after the close.
        latencies[static_cast<std::size_t>(t)].push_back(Seconds(Clock::now() - begin) * 1e3);
      }
    });
  }
  for (auto& c : clients) c.join();
  // Taken before the pause below, which would otherwise lower the rate.
  const double wall = Seconds(Clock::now() - start);
  // The relay's closes follow the clients'; give them a moment to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu = relay.cpu() - cpu0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  ConnResult r;
  r.failed = failed;
  // Failures give no credit but their time stays in `wall`: 4,900 good connections out of 5,000 in
  // 2 seconds make 2,450 a second.
  const int ok = o.connections - r.failed;
  r.rate = ok / wall;
  if (!all.empty()) {
    // Puts the middle value in its place without sorting the rest. For an even count it is the
    // upper of the two middle ones: of 4 values, the third smallest.
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    r.p50 = all[all.size() / 2];
  }
  // Microseconds per successful connection: 0.5 CPU seconds over 5,000 connections is 100. With no
  // success there is nothing to divide by.
  r.cpu_us = ok > 0 ? cpu / ok * 1e6 : 0;
  return r;
}

// --- bulk streams --------------------------------------------------------

struct StreamResult {
  double gbits = 0;
  double cores = 0;       // relay CPU seconds per second
  double cpu_per_gb = 0;  // relay CPU seconds per 10^9 bytes
  bool ok = false;
};

// Each sender pushes chunks through the relay until the time is up, then ends its side and waits
// for the relay to close. Bytes and end time come from the sink, so data still held in buffers
// when sending stops counts with the time it takes to arrive.
StreamResult MeasureStreams(const Relay& relay, Sink& sink, int streams, const Options& o) {
  sink.Reset();
  // Shared by the senders, which only read it.
  std::vector<char> chunk(kChunk, 'q');
  const double cpu0 = relay.cpu();
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> senders;
  std::atomic<bool> failed{false};
  for (int s = 0; s < streams; ++s) {
    senders.emplace_back([&] {
      const int fd = Connect(relay.sink);
      if (fd < 0) {
        failed = true;
        return;
      }
      // The clock is looked at between chunks only, so a stream runs over by up to one chunk. The
      // figures allow for this because they use the sink's end time and not `stop`.
      while (Clock::now() < stop) {
        std::size_t off = 0;
        // A send may take only part of the chunk; the rest goes out from `off`.
        while (off < chunk.size()) {
          const ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
          if (n <= 0) {
            failed = true;
            ::close(fd);
            return;
          }
          off += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(fd, SHUT_WR);
      // The shutdown above tells the relay that no more data comes while the socket stays open for
      // its answer. The wait for that is limited to 10 seconds.
      char c;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)::recv(fd, &c, 1, 0);  // the relay's close
      ::close(fd);
    });
  }
  for (auto& s : senders) s.join();
  StreamResult r;
  // Needs as many ended connections as there were senders. If one failed to connect, the count is
  // not reached and the wait runs its full 20 seconds.
  auto done = sink.Wait(streams, std::chrono::seconds(20));
  // The result still has `ok` false here, and main then leaves this round out of the medians.
  if (failed || !done) return r;
  const double secs = Seconds(done->second - start);
  // Read after the sink has seen the last stream end, so the relay's work on buffered data is
  // included.
  const double cpu = relay.cpu() - cpu0;
  r.ok = true;
  // For 3.75e9 bytes in 3 seconds and 4.5 CPU seconds, this gives 10 Gbit/s, 1.5 cores and 1.2 CPU
  // seconds per 10^9 bytes.
  r.gbits = static_cast<double>(done->first) * 8 / secs / 1e9;
  r.cores = cpu / secs;
  r.cpu_per_gb = cpu / (static_cast<double>(done->first) / 1e9);
  return r;
}

// --- TLS termination -----------------------------------------------------

struct TlsClient {
  // Owned by this object and freed in the destructor; MeasureTls makes one SSL from it per call.
  SSL_CTX* ctx = nullptr;
  explicit TlsClient(const fs::path& dir) {
    // Needs the certificate files in `dir`, so main creates the client only after it has made
    // them.
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // With one protocol version and one cipher suite on offer, the relays all do the same kind of
    // encryption and their figures can be compared.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
    SSL_CTX_use_certificate_file(ctx, (dir / "client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, (dir / "ca.pem").c_str(), nullptr);
    // The handshake fails unless the relay's certificate leads back to the benchmark's own CA. The
    // client certificate loaded above is for the relays, which are set up to ask for one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  ~TlsClient() { SSL_CTX_free(ctx); }
};

// Sends a fixed amount over one connection, where MeasureStreams sends for a fixed time, so the
// received total can be checked exactly.
StreamResult MeasureTls(const Relay& relay, Sink& sink, TlsClient& client, const Options& o) {
  StreamResult r;
  sink.Reset();
  const int fd = Connect(relay.tls);
  if (fd < 0) return r;
  SSL* ssl = SSL_new(client.ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    ::close(fd);
    return r;
  }
  std::vector<char> chunk(kChunk, 't');
  // CPU and clock start once SSL_connect has returned, which keeps the connect and the client's
  // handshake out of the figures.
  const double cpu0 = relay.cpu();
  const auto start = Clock::now();
  // In its default mode a blocking SSL_write returns success only when the whole chunk is written,
  // so one test per chunk is enough. A relay that goes away shows up as an error here because main
  // ignores SIGPIPE.
  bool ok = true;
  for (int i = 0; i < o.tls_mib && ok; ++i)
    ok = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0;
  // Sends the TLS end-of-data alert; the shutdown below it then ends the TCP side. The relay
  // passes the end on to the sink, which the Wait depends on.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  auto done = sink.Wait(1, std::chrono::seconds(60));
  const double cpu = relay.cpu() - cpu0;
  // Only after the Wait: a TLS 1.3 server may send session tickets, which nothing here reads, and
  // closing a socket with unread data resets the connection. Done earlier, that could cut off data
  // the relay had yet to read.
  SSL_free(ssl);
  ::close(fd);
  if (!ok || !done) return r;
  const double secs = Seconds(done->second - start);
  // The stream counts only if every byte arrived: 2,048 MiB has to show up as 2,147,483,648 bytes.
  r.ok = done->first == static_cast<std::uint64_t>(o.tls_mib) * kChunk;
  r.gbits = static_cast<double>(done->first) * 8 / secs / 1e9;
  r.cores = cpu / secs;
  r.cpu_per_gb = cpu / (static_cast<double>(done->first) / 1e9);
  return r;
}

// --- UDP over TCP through two relays --------------------------------------

struct UdpResult {
  double delivered = 0;  // share of the bytes sent at the paced rate
  double max_rate = 0;   // datagrams per second delivered under an unpaced sender
  bool ok = false;
};

// Sends 1,200-byte datagrams on the connected socket `fd` for `seconds`:
// `rate` per second, or as fast as the socket takes them when `rate` is 0.
// Returns those sent.
std::uint64_t SendDatagrams(int fd, int rate, double seconds) {
  constexpr int kBatch = 16;
  std::vector<char> payload(kDatagram, 'u');
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  // The messages share one payload, as sendmmsg only reads it. Unlike the receiving side, these
  // headers need no renewal between calls.
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), kDatagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The time between batches, not datagrams: at 100,000 a second, 16 datagrams are due every 160
  // microseconds. Without a rate it is 0 and not used.
  const auto tick = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate > 0 ? double(kBatch) / rate : 0));
  auto next = start;
  // The end is tested before the sleep, so a last batch can go out after it. At 1,000 a second for
  // 0.05 seconds, batches are due at 0, 16, 32, 48 and 64 ms, which makes 80 datagrams.
  while (Clock::now() < end) {
    if (rate > 0) {
      // Sleeps to a fixed schedule and not for a fixed length. After a late wake-up the next
      // batches go out at once until the schedule is caught up, which holds the average rate.
      std::this_thread::sleep_until(next);
      next += tick;
    }
    // May send fewer than 16, or fail, and only those taken are counted. The delivered share is
    // measured against this number and not against the requested rate.
    const int n = ::sendmmsg(fd, msgs, kBatch, 0);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  return sent;
}

// Waits until the sink has had nothing new for 300 ms.
void WaitQuiet(const UdpSink& sink) {
  std::uint64_t seen = sink.bytes();
  // Gives up after 50 looks, 15 seconds, so that a trickle of datagrams cannot hold the run up for
  // good. The shortest wait is one look of 300 ms.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (sink.bytes() == seen) return;
    seen = sink.bytes();
  }
}

// One relay pair (A: UDP in, TCP out; B: TCP in, UDP out) started fresh, as
// a UDP lane keeps the first sender as its one peer.
using PairStarter =
    std::function<std::vector<std::unique_ptr<Child>>(std::uint16_t udp_in, std::uint16_t sink)>;

// Runs two phases, each with a new pair: the first at the paced rate for the delivered share, the
// second unpaced for the highest rate. The pair belongs to the loop body, so its processes are
// stopped before the next phase begins.
UdpResult MeasureUdp(const PairStarter& start_pair, UdpSink& sink, const Options& o) {
  UdpResult r;
  for (int phase = 0; phase < 2; ++phase) {
    const std::uint16_t in = FreePort();
    auto pair = start_pair(in, sink.port());
    // An empty list is how a starter says it failed; `ok` stays false and main drops the result.
    if (pair.empty()) return r;
    // A UDP port cannot be tested by connecting as WaitListening does for TCP, so the relay gets a
    // fixed time to open it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The first sender becomes the pair's one peer: one socket for the whole phase.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(in);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The first datagrams make the session; they are not counted.
    SendDatagrams(fd, 1000, 0.05);
    // The session's first datagrams have to be through before the Reset, or they would count as
    // delivered without having been counted as sent.
    WaitQuiet(sink);
    sink.Reset();
    const auto begin = Clock::now();
    const std::uint64_t sent = SendDatagrams(fd, phase == 0 ? o.udp_rate : 0, o.seconds);
    // Datagrams still inside the two relays when sending stops are given time to arrive before the
    // total is read.
    WaitQuiet(sink);
    ::close(fd);
    const double bytes = static_cast<double>(sink.bytes());
    if (phase == 0) {
      // 300,000 datagrams sent are 360,000,000 bytes; if 356,400,000 arrive, the share is 0.99.
      r.delivered = sent ? bytes / (static_cast<double>(sent) * kDatagram) : 0;
    } else {
      // Ends at the last arrival, so the quiet wait above does not lower the rate. If nothing
      // arrived since the Reset, last() may lie before `begin`, and the test for a positive time
      // gives 0.
      const double secs = Seconds(sink.last() - begin);
      r.max_rate = secs > 0 ? bytes / kDatagram / secs : 0;
    }
  }
  r.ok = true;
  return r;
}

// Takes a copy because it sorts. An even count gives the upper middle value, so four rounds yield
// the third smallest, and an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The order matters: certificates before the configurations that name them, sinks before the
// relays that forward to them, and relays listening before the warm-up. Returns 2 for an unknown
// option and 1 when the set-up fails; the goals at the end are only printed and do not affect the
// result.
int main(int argc, char** argv) {
  Options o;
  // Options are read as pairs of name and value, which is why --keep takes a 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    // The lower bounds keep the counts usable, as zero rounds or zero clients would leave nothing
    // to measure. std::stoi throws on text that is not a number.
    if (key == "--rounds")
      o.rounds = std::max(1, std::stoi(value));
    else if (key == "--threads")
      o.threads = std::max(1, std::stoi(value));
    else if (key == "--only")
      o.only = value;
    else if (key == "--connections")
      o.connections = std::max(1, std::stoi(value));
    else if (key == "--parallel")
      o.parallel = std::max(1, std::stoi(value));
    else if (key == "--seconds")
      o.seconds = std::max(1, std::stoi(value));
    else if (key == "--tls-mib")
      o.tls_mib = std::max(1, std::stoi(value));
    else if (key == "--udp-rate")
      o.udp_rate = std::max(1, std::stoi(value));
    else if (key == "--gateway")
      o.gateway = value;
    else if (key == "--keep")
      o.keep = value == "1";
    else if (key == "--relays")
      o.relays = value;
    else if (key == "--haproxy-threads")
      o.haproxy_threads = std::max(0, std::stoi(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Has to come before the first Child is started, so that an interrupt finds the handler in
  // place.
  Child::StopAllOnSignal();
  // The process id keeps the files of two runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("compare_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Certificates: a CA, the relays' server certificate and the client's.
  const std::string openssl = Which({"openssl"});
  const auto log = dir / "openssl.log";
  // Makes a key and a signing request, then has the CA sign it. The CA's files must exist by then,
  // so the condition below creates the CA first.
  auto make_cert = [&](const std::string& name, const std::string& cn) {
    return Run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".csr")).string(),
                "-subj", "/CN=" + cn},
               log) &&
           Run({openssl, "x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA",
                (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-days",
                "2", "-out", (dir / (name + ".crt")).string()},
               log);
  };
  // The tests run from left to right and stop at the first failure, so a missing openssl is never
  // started and no certificate is signed without its CA.
  if (openssl.empty() ||
      !Run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj",
            "/CN=bench-ca"},
           log) ||
      !make_cert("server", "127.0.0.1") || !make_cert("client", "bench-client")) {
    std::fprintf(stderr, "could not make certificates; see %s\n", log.c_str());
    return 1;
  }
  {
    // HAProxy's `crt` wants certificate and key in one file. The enclosing block closes the
    // stream, which puts the file on disk before a relay reads it.
    std::ofstream pem(dir / "server.pem");
    pem << std::ifstream(dir / "server.crt").rdbuf() << std::ifstream(dir / "server.key").rdbuf();
  }

  // Shared by the relays, which is why they are measured one at a time.
  Sink sink;
  UdpSink udp_sink;
  std::vector<Relay> relays;
  // At most five relays are added, so the vector does not move its elements and the references
  // stay valid. More than 8 would break that.
  relays.reserve(8);  // add() hands out references
  // A measurement that is not asked for leaves its port at 0, and the loops further down skip the
  // relay there. Each relay with a connection test gets an echo server of its own.
  auto add = [&](const std::string& name, bool conn, bool streams, bool tls) -> Relay& {
    Relay& r = relays.emplace_back();
    r.name = name;
    if (conn) {
      r.echo_server = std::make_unique<EchoServer>();
      r.echo = FreePort();
    }
    if (streams) r.sink = FreePort();
    if (tls) r.tls = FreePort();
    return r;
  };
  // Call this only after the configuration file is closed, since the program may read it as soon
  // as it starts.
  auto spawn = [&](Relay& r, const std::vector<std::string>& argv) {
    r.child = std::make_unique<Child>(argv, (dir / (r.name + ".log")).string());
  };
  const std::string lo = "127.0.0.1";
  auto port = [](std::uint16_t p) { return std::to_string(p); };

  // The gateway.
  {
    // Added whatever --relays says; the ratios at the end all have the gateway as their first
    // side.
    Relay& r = add("quibio", true, true, true);
    std::ofstream cfg(dir / "quibio.toml");
    cfg << "[general]\nthread_count = " << o.threads << "\n";
    // Writes one entry of the TOML file. A key belongs to the table heading above it, so the TLS
    // lines must come before the [bridge.forward] heading to apply to the local side.
    auto bridge = [&](const std::string& name, std::uint16_t local, std::uint16_t forward, bool tls) {
      cfg << "\n[[bridge]]\nname = \"" << name << "\"\n[bridge.local]\nprotocol = \"tcp\"\nbind_address = \""
          << lo << "\"\nport = " << local << "\n";
      if (tls)
        cfg << "tls_enabled = true\ncert_chain = \"" << (dir / "server.crt").string() << "\"\ncert_key = \""
            << (dir / "server.key").string() << "\"\nverify = \"" << (dir / "ca.pem").string() << "\"\n";
      cfg << "[bridge.forward]\nprotocol = \"tcp\"\nhost = \"" << lo << "\"\nport = " << forward << "\n";
    };
    bridge("echo", r.echo, r.echo_server->port(), false);
    bridge("sink", r.sink, sink.port(), false);
    bridge("tls", r.tls, sink.port(), true);
    cfg.close();
    spawn(r, {o.gateway, "--config", (dir / "quibio.toml").string()});
  }
  // HAProxy.
  if (!o.Runs("haproxy")) {
  } else if (const auto haproxy = Which({"haproxy"}); haproxy.empty()) {
    // Printed for a relay that was wanted but is not installed; one left out by --relays goes
    // through the empty branch above without a word.
    std::printf("skipped: HAProxy (haproxy not installed; apt-get install haproxy)\n");
  } else {
    Relay& r = add("haproxy", true, true, true);
    std::ofstream cfg(dir / "haproxy.cfg");
    cfg << "global\n  log stdout format raw local0 err\n";
    // Without this line HAProxy picks its thread count itself.
    if (o.haproxy_threads > 0) cfg << "  nbthread " << o.haproxy_threads << "\n";
    cfg << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n";
    // `ssl` is added directly to the end of the bind line, so it must begin with a space or be
    // empty.
    auto proxy = [&](const std::string& name, std::uint16_t local, std::uint16_t forward,
                     const std::string& ssl) {
      cfg << "listen " << name << "\n  bind " << lo << ":" << local << ssl << "\n  server s " << lo << ":"
          << forward << "\n";
    };
    proxy("echo", r.echo, r.echo_server->port(), "");
    proxy("sink", r.sink, sink.port(), "");
    proxy("tls", r.tls, sink.port(),
          " ssl crt " + (dir / "server.pem").string() + " ca-file " + (dir / "ca.pem").string() +
              " verify required");
    cfg.close();
    // The -db option keeps HAProxy in the foreground, so the process started here stays the one
    // whose group is measured and stopped.
    spawn(r, {haproxy, "-db", "-f", (dir / "haproxy.cfg").string()});
  }
  // nginx with its stream module.
  const std::string nginx = Which({"nginx"});
  // Without this module nginx cannot read the stream block, so its absence is treated like a
  // missing nginx.
  const fs::path stream_module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  if (!o.Runs("nginx")) {
  } else if (nginx.empty() || !fs::exists(stream_module)) {
    std::printf("skipped: nginx stream (nginx or libnginx-mod-stream not installed)\n");
  } else {
    Relay& r = add("nginx", true, true, true);
    fs::create_directories(dir / "nginx" / "logs");
    std::ofstream cfg(dir / "nginx" / "nginx.conf");
    // The pid file and error log are placed in the run's own directory, which keeps them away from
    // an nginx already installed and running on the machine.
    cfg << "load_module " << stream_module.string() << ";\nworker_processes auto;\npid "
        << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "nginx" / "logs" / "error.log").string()
        << ";\nevents { worker_connections 4096; }\nstream {\n";
    auto server = [&](std::uint16_t local, std::uint16_t forward, bool ssl) {
      cfg << "  server {\n    listen " << lo << ":" << local << (ssl ? " ssl" : "") << ";\n    proxy_pass "
          << lo << ":" << forward << ";\n";
      if (ssl)
        cfg << "    ssl_certificate " << (dir / "server.crt").string() << ";\n    ssl_certificate_key "
            << (dir / "server.key").string() << ";\n    ssl_client_certificate " << (dir / "ca.pem").string()
            << ";\n    ssl_verify_client on;\n    ssl_protocols TLSv1.3;\n";
      cfg << "  }\n";
    };
    server(r.echo, r.echo_server->port(), false);
    server(r.sink, sink.port(), false);
    server(r.tls, sink.port(), true);
    cfg << "}\n";
    cfg.close();
    // With "daemon off" the master process stays the started child and its workers stay in its
    // group. A daemon would leave the group, and neither the CPU sum nor the stop would reach it.
    spawn(r, {nginx, "-p", (dir / "nginx").string(), "-c", (dir / "nginx" / "nginx.conf").string(), "-g",
              "daemon off;"});
  }
  // socat, one process per connection.
  const std::string socat = Which({"socat"});
  if (!o.Runs("socat")) {
  } else if (socat.empty()) {
    std::printf("skipped: socat (not installed)\n");
  } else {
    Relay& r = add("socat", true, true, false);
    // Two listeners in one process group: a shell that waits for both.
    const std::string b = "-b 1048576 ";
    // The shell runs both listeners in the background and waits, so it stays alive as the group's
    // leader. The listeners and the processes they fork share its group and are measured and
    // stopped together.
    const std::string line = socat + " " + b + "TCP-LISTEN:" + port(r.echo) + ",bind=" + lo +
                             ",reuseaddr,fork TCP:" + lo + ":" + port(r.echo_server->port()) + " & " + socat +
                             " " + b + "TCP-LISTEN:" + port(r.sink) + ",bind=" + lo +
                             ",reuseaddr,fork TCP:" + lo + ":" + port(sink.port()) + " & wait";
    spawn(r, {"/bin/sh", "-c", line});
  }
  // stunnel, TLS termination only.
  if (!o.Runs("stunnel")) {
  } else if (const auto stunnel = Which({"stunnel4", "stunnel"}); stunnel.empty()) {
    std::printf("skipped: stunnel (not installed; apt-get install stunnel4)\n");
  } else {
    Relay& r = add("stunnel", false, false, true);
    std::ofstream cfg(dir / "stunnel.conf");
    // In the foreground stunnel remains the started child, and the empty pid setting means that it
    // writes no pid file. Level 2 makes it demand a client certificate, as the other relays do.
    cfg << "foreground = yes\npid =\n[tls]\naccept = " << lo << ":" << r.tls << "\nconnect = " << lo << ":"
        << sink.port() << "\ncert = " << (dir / "server.crt").string()
        << "\nkey = " << (dir / "server.key").string() << "\nCAfile = " << (dir / "ca.pem").string()
        << "\nverify = 2\nsslVersionMin = TLSv1.3\n";
    cfg.close();
    spawn(r, {stunnel, (dir / "stunnel.conf").string()});
  }

  for (const auto& r : relays) {
    for (std::uint16_t p : {r.echo, r.sink, r.tls}) {
      // Waits up to 10 seconds for each port in use. On failure the return destroys the relays,
      // which stops their processes, but leaves the directory with the logs in place for the
      // message to point to.
      if (p && !WaitListening(p)) {
        std::fprintf(stderr, "%s did not listen on %u; see the logs in %s\n", r.name.c_str(), p, dir.c_str());
        return 1;
      }
    }
  }

  // UDP pairs, started per measurement.
  PairStarter quibio_pair = [&](std::uint16_t in, std::uint16_t out) {
    std::vector<std::unique_ptr<Child>> pair;
    const std::uint16_t mid = FreePort();
    // The unnamed stream is destroyed at the end of its statement, so the file is complete before
    // the program starts. Both phases write to the same names.
    std::ofstream(dir / "udp_b.toml")
        << "[general]\nthread_count = " << o.threads
        << "\n[[bridge]]\nname = \"tcp-udp\"\n[bridge.local]\nprotocol = \"tcp\"\n"
           "bind_address = \"127.0.0.1\"\nport = "
        << mid << "\n[bridge.forward]\nprotocol = \"udp\"\nhost = \"127.0.0.1\"\nport = " << out << "\n";
    std::ofstream(dir / "udp_a.toml")
        << "[general]\nthread_count = " << o.threads
        << "\n[[bridge]]\nname = \"udp-tcp\"\n[bridge.local]\nprotocol = \"udp\"\n"
           "bind_address = \"127.0.0.1\"\nport = "
        << in << "\n[bridge.forward]\nprotocol = \"tcp\"\nhost = \"127.0.0.1\"\nport = " << mid << "\n";
    pair.push_back(std::make_unique<Child>(
        std::vector<std::string>{o.gateway, "--config", (dir / "udp_b.toml").string()},
        (dir / "udp_b.log").string()));
    // The receiving side must be up before the sending side starts, as that one connects to `mid`.
    // On failure the list being left behind stops the process already started.
    if (!WaitListening(mid)) return std::vector<std::unique_ptr<Child>>{};
    pair.push_back(std::make_unique<Child>(
        std::vector<std::string>{o.gateway, "--config", (dir / "udp_a.toml").string()},
        (dir / "udp_a.log").string()));
    return pair;
  };
  PairStarter socat_pair = [&](std::uint16_t in, std::uint16_t out) {
    std::vector<std::unique_ptr<Child>> pair;
    const std::uint16_t mid = FreePort();
    // Without `fork` this listener serves a single connection, so a WaitListening probe would use
    // it up. A fixed pause takes its place. The -u option carries data one way only, from the
    // first address to the second.
    pair.push_back(std::make_unique<Child>(
        std::vector<std::string>{socat, "-u", "TCP-LISTEN:" + port(mid) + ",bind=" + lo + ",reuseaddr",
                                 "UDP-SENDTO:" + lo + ":" + port(out)},
        (dir / "socat_b.log").string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pair.push_back(
        std::make_unique<Child>(std::vector<std::string>{socat, "-u", "UDP-RECV:" + port(in) + ",bind=" + lo,
                                                         "TCP:" + lo + ":" + port(mid)},
                                (dir / "socat_a.log").string()));
    return pair;
  };

  TlsClient tls_client(dir);
  struct Figures {
    // One value for each successful round, so a list can be shorter than --rounds. Values shown
    // together in one cell are pushed together, which keeps their lists the same length.
    std::vector<double> conn_rate, conn_p50, conn_cpu, s1, s1_cpu, s8, s8_cores, tls, tls_cpu, udp_share,
        udp_max;
    int conn_failed = 0;
  };
  std::map<std::string, Figures> figures;

  // Warm-up: first connections and buffer growth stay out of the figures.
  for (auto& r : relays) {
    if (r.echo) {
      // A copy, so that the smaller count does not reach the measured rounds. The results of the
      // warm-up are dropped.
      Options w = o;
      w.connections = 200;
      MeasureConnections(r, w);
    }
    if (r.sink) {
      Options w = o;
      w.seconds = 1;
      MeasureStreams(r, sink, 1, w);
    }
  }

  for (int round = 0; round < o.rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, o.rounds);
    if (o.Wants("conn"))
      for (auto& r : relays) {
        // A port of 0 means that the relay does not take part, as with stunnel here.
        if (!r.echo) continue;
        const auto c = MeasureConnections(r, o);
        auto& f = figures[r.name];
        f.conn_rate.push_back(c.rate);
        f.conn_p50.push_back(c.p50);
        f.conn_cpu.push_back(c.cpu_us);
        // Summed over the rounds and listed below the table, because a median would hide a round
        // with failures.
        f.conn_failed += c.failed;
      }
    if (o.Wants("streams"))
      for (int streams : {8, 1})
        for (auto& r : relays) {
          if (!r.sink) continue;
          const auto s = MeasureStreams(r, sink, streams, o);
          // A failed round adds no value, so the median comes from the rounds that worked and is
          // not pulled down by a zero.
          if (!s.ok) {
            std::fprintf(stderr, "%s: %d streams failed\n", r.name.c_str(), streams);
            continue;
          }
          auto& f = figures[r.name];
          if (streams == 8) {
            f.s8.push_back(s.gbits);
            f.s8_cores.push_back(s.cores);
          } else {
            f.s1.push_back(s.gbits);
            f.s1_cpu.push_back(s.cpu_per_gb);
          }
        }
    if (o.Wants("tls"))
      for (auto& r : relays) {
        if (!r.tls) continue;
        const auto t = MeasureTls(r, sink, tls_client, o);
        if (!t.ok) {
          std::fprintf(stderr, "%s: TLS stream failed\n", r.name.c_str());
          continue;
        }
        figures[r.name].tls.push_back(t.gbits);
        figures[r.name].tls_cpu.push_back(t.cpu_per_gb);
      }
    if (o.Wants("udp")) {
      // The names match those of the relays, so the UDP figures land in the same entry and the
      // same column of the table.
      std::vector<std::pair<std::string, PairStarter*>> pairs = {{"quibio", &quibio_pair}};
      if (!socat.empty()) pairs.push_back({"socat", &socat_pair});
      for (auto& [name, starter] : pairs) {
        const auto u = MeasureUdp(*starter, udp_sink, o);
        if (!u.ok) {
          std::fprintf(stderr, "%s: UDP pair failed\n", name.c_str());
          continue;
        }
        figures[name].udp_share.push_back(u.delivered);
        figures[name].udp_max.push_back(u.max_rate);
      }
    }
  }

  // The table.
  const std::vector<std::pair<std::string, std::string>> columns = {{"quibio", "quibio"},
                                                                    {"haproxy", "HAProxy"},
                                                                    {"nginx", "nginx stream"},
                                                                    {"socat", "socat -b 1M"},
                                                                    {"stunnel", "stunnel"}};
  auto has = [&](const std::string& n, std::vector<double> Figures::*v) {
    // The count comes first because indexing the map with an unknown name would add an empty
    // entry.
    return figures.count(n) && !(figures[n].*v).empty();
  };
  // `fmt` needs two conversions when `w` is given and one when it is null. This holds because a
  // non-null `w` is filled in the same step as `v`, so if one has values the other has too.
  auto cell = [&](const std::string& n, std::vector<double> Figures::*v, std::vector<double> Figures::*w,
                  const char* fmt, double scale_v, double scale_w) {
    if (!has(n, v)) return std::string("-");
    char buf[64];
    if (w && has(n, w))
      std::snprintf(buf, sizeof buf, fmt, Median(figures[n].*v) * scale_v, Median(figures[n].*w) * scale_w);
    else
      std::snprintf(buf, sizeof buf, fmt, Median(figures[n].*v) * scale_v);
    return std::string(buf);
  };
  std::printf("\nloopback, %d cores, medians of %d interleaved rounds; gateway thread_count %d\n",
              UsableCores(), o.rounds, o.threads);
  std::printf("| measure |");
  for (const auto& c : columns) std::printf(" %s |", c.second.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  auto row = [&](const std::string& label, std::vector<double> Figures::*v, std::vector<double> Figures::*w,
                 const char* fmt, double sv, double sw) {
    std::printf("| %s |", label.c_str());
    for (const auto& c : columns) std::printf(" %s |", cell(c.first, v, w, fmt, sv, sw).c_str());
    std::printf("\n");
  };
  // Used again for later labels, which works because `row` takes each one as a string of its own.
  char label[160];
  std::snprintf(label, sizeof label, "connections/s (%d short echo connections, %d in parallel; p50 ms)",
                o.connections, o.parallel);
  row(label, &Figures::conn_rate, &Figures::conn_p50, "%.0f (%.2f)", 1, 1);
  row("relay CPU per connection, us", &Figures::conn_cpu, nullptr, "%.0f", 1, 1);
  row("8 streams, multi-threaded client, Gbit/s (relay cores used)", &Figures::s8, &Figures::s8_cores,
      "%.1f (%.1f)", 1, 1);
  row("one stream, Gbit/s (CPU s/GB)", &Figures::s1, &Figures::s1_cpu, "%.1f (%.2f)", 1, 1);
  std::snprintf(label, sizeof label, "TLS termination, one %d MiB stream, Gbit/s (CPU s/GB)", o.tls_mib);
  row(label, &Figures::tls, &Figures::tls_cpu, "%.1f (%.2f)", 1, 1);
  std::snprintf(
      label, sizeof label,
      "UDP to TCP to UDP through two relays at %d datagrams/s of 1,200 bytes: delivered %% (socat: pair)",
      o.udp_rate);
  // The share is kept as a fraction, and the scale of 100 turns 0.987 into 98.7.
  row(label, &Figures::udp_share, nullptr, "%.1f", 100, 1);
  row("same, maximum delivered datagrams/s (unpaced sender)", &Figures::udp_max, nullptr, "%.0f", 1, 1);
  for (const auto& [name, f] : figures)
    if (f.conn_failed) std::printf("%s: %d connections failed\n", name.c_str(), f.conn_failed);

  // The gateway's goals, as ratios in this run.
  auto ratio = [&](const std::string& a, const std::string& b, std::vector<double> Figures::*v) -> double {
    // A printed 0.00 therefore means that one side was not measured, for example when --only or a
    // missing program left it out.
    if (!has(a, v) || !has(b, v)) return 0;
    // Divides two medians from the same run: 52,000 connections a second against 50,000 gives
    // 1.04.
    return Median(figures[a].*v) / Median(figures[b].*v);
  };
  std::printf("\ngoals (quibio against, in this run):\n");
  std::printf("  connection rate / HAProxy       %.2f (goal >= 1)\n",
              ratio("quibio", "haproxy", &Figures::conn_rate));
  std::printf("  8 streams / HAProxy             %.2f (goal >= 1)\n",
              ratio("quibio", "haproxy", &Figures::s8));
  std::printf("  TLS termination / nginx         %.2f (goal >= 1)\n",
              ratio("quibio", "nginx", &Figures::tls));
  std::printf("  UDP delivered at %d/s        %.1f%% (goal >= 99%%)\n", o.udp_rate,
              has("quibio", &Figures::udp_share) ? Median(figures["quibio"].udp_share) * 100 : 0);
  std::printf("  UDP maximum rate / socat pair   %.2f (goal >= 2)\n",
              ratio("quibio", "socat", &Figures::udp_max));

  // Stops the relays and waits for them before the directory is removed, so none of them still
  // writes a log there.
  relays.clear();
  if (o.keep)
    std::printf("configurations and logs kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return 0;
}
