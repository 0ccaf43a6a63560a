// Black-box test support: child processes, temporary directories, ports.
// One test thread uses each object; the port set is guarded for safety.
#include "quibio/test/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quibio::test {
namespace {

std::filesystem::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::filesystem::path{tmp} : std::filesystem::path{"/tmp"};
}

// Each process gets its own output directory below the system temp root.
std::filesystem::path MakeTempDirectory(const char* prefix) {
  std::string pattern = (TempRoot() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

bool Bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::mutex ports_mutex;
std::set<std::uint16_t> ports_given;

// Takes the port for this program until it exits, against other test
// programs on the host (each checks that a port is free before its daemon
// binds it, so two picking the same port at once both start a daemon on it
// and one fails). The lock's descriptor stays open on purpose. Without a
// usable directory there is no reservation, and the port is taken as free.
bool Reserve(std::uint16_t port, std::vector<int>& held) {
  const int fd = ::open(PortReservationFile(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

// A program's own time since the clock was made: the wall time less what its
// main thread spent ready to run but waiting for a processor. A busy host can
// keep a sanitizer build waiting for a minute before it has done a second of
// work; a hung program still runs out of time (blocked, its own time passes
// at the wall clock's speed; spinning, at the speed it gets a processor).
class OwnClock {
 public:
  explicit OwnClock(pid_t pid)
      : pid_(pid), start_(std::chrono::steady_clock::now()), queued_at_start_(RunQueueTime(pid)) {
    queued_ = queued_at_start_;
  }
  std::chrono::nanoseconds Elapsed() {
    // Read while the process exists; once it is reaped the last value holds.
    if (const auto queued = RunQueueTime(pid_); queued > queued_) queued_ = queued;
    return std::chrono::steady_clock::now() - start_ - (queued_ - queued_at_start_);
  }

 private:
  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds queued_at_start_;
  std::chrono::nanoseconds queued_;
};

// True while another process traces the main thread of `pid`. For the
// programs under test that is a sanitizer build's leak check: as the program
// exits it stops every thread (they are traced) and scans the heap.
bool Traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// The bound of that check, counted apart from the program's own deadline:
// its time grows with everything the program ever allocated, and a loaded
// host stretches it many times over (a daemon that carried 500 sessions:
// 1 s alone, over 30 s beside a full parallel test run).
constexpr auto kLeakCheckBound = 120s;

}  // namespace

std::string GatewayPath() { return QUIBIO_GATEWAY_PATH; }

TempDir::TempDir() : path_(MakeTempDirectory("quibio-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, std::string_view text) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out{file, std::ios::binary | std::ios::trunc};
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

Process::Process(std::vector<std::string> argv, std::string_view input, std::filesystem::path workdir)
    : dir_(MakeTempDirectory("quibio-proc-")) {
  if (argv.empty()) throw std::invalid_argument("Process needs a program");
  const auto in_file = dir_ / "stdin";
  const auto out_file = dir_ / "stdout";
  const auto err_file = dir_ / "stderr";
  {
    std::ofstream in{in_file, std::ios::binary};
    in.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until exec.
    const int in = ::open(in_file.c_str(), O_RDONLY);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Process::Stdout() const { return ReadFile(dir_ / "stdout"); }

std::string Process::Stderr() const { return ReadFile(dir_ / "stderr"); }

bool Process::Reap(bool block) {
  if (status_ != -1 || pid_ <= 0) return true;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (done == pid_) {
    status_ = DecodeStatus(raw);
    return true;
  }
  return false;
}

bool Process::Running() { return !Reap(false); }

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
  OwnClock clock{pid_};
  for (;;) {
    const bool running = Running();
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) {
      return true;
    }
    if (!running || clock.Elapsed() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::WaitForSignalHandler(int signal, std::chrono::milliseconds deadline) {
  OwnClock clock{pid_};
  const auto status_file = "/proc/" + std::to_string(pid_) + "/status";
  while (Running()) {
    // "SigCgt:" lists the caught signals as a hexadecimal mask, bit n-1 for n.
    std::istringstream status{ReadFile(status_file)};
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (signal - 1))) return true;
    }
    if (clock.Elapsed() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

int Process::Wait(std::chrono::milliseconds deadline) {
  OwnClock clock{pid_};
  std::optional<std::chrono::steady_clock::time_point> checked_since;
  while (Running()) {
    if (!checked_since && Traced(pid_)) checked_since = std::chrono::steady_clock::now();
    const bool late = checked_since ? std::chrono::steady_clock::now() - *checked_since >= kLeakCheckBound
                                    : clock.Elapsed() >= deadline;
    if (late) return -1;
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

std::chrono::nanoseconds RunQueueTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  long long on_cpu = 0, queued = 0;
  if (stat >> on_cpu >> queued) return std::chrono::nanoseconds(queued);
  return std::chrono::nanoseconds(0);
}

int Process::Stop(int signal, std::chrono::milliseconds deadline) {
  if (Running()) ::kill(pid_, signal);
  return Wait(deadline);
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

RunResult RunProgram(std::vector<std::string> argv, std::chrono::milliseconds deadline,
                     std::string_view input) {
  Process process{std::move(argv), input};
  RunResult result;
  result.status = process.Wait(deadline);
  if (result.status == -1 && process.Running()) {
    result.timed_out = true;
    ::kill(process.pid(), SIGKILL);
    process.Wait(5s);
    result.status = -1;
  }
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

std::unique_ptr<Process> StartGateway(const TempDir& dir, std::string_view config,
                                      std::vector<std::string> extra_args) {
  const auto file = dir.Write("gateway.toml", config);
  std::vector<std::string> argv{GatewayPath(), "--config", file.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return std::make_unique<Process>(std::move(argv), std::string_view{}, dir.path());
}

std::uint16_t FreePortRange(int count) {
  // Below the Linux ephemeral range (32768 and up), where the kernel never
  // hands out ports on its own; random so parallel test programs spread out.
  constexpr int low = 20000;
  constexpr int high = 32000;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock{ports_mutex};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int first = std::uniform_int_distribution<int>{low, high - count}(random);
    bool ok = true;
    std::vector<int> held;
    for (int i = 0; ok && i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(first + i);
      ok = !ports_given.count(port) && Reserve(port, held) && Bindable(SOCK_STREAM, port) &&
           Bindable(SOCK_DGRAM, port);
    }
    if (!ok) {
      for (int fd : held) ::close(fd);
      continue;
    }
    for (int i = 0; i < count; ++i) ports_given.insert(static_cast<std::uint16_t>(first + i));
    return static_cast<std::uint16_t>(first);
  }
  throw std::runtime_error("no free loopback port range");
}

std::uint16_t FreePort() { return FreePortRange(1); }

std::filesystem::path PortReservationFile(std::uint16_t port) {
  static const std::filesystem::path dir = [] {
    auto d = TempRoot() / "quibio-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(d, ignored);
    return d;
  }();
  return dir / std::to_string(port);
}

}  // namespace quibio::test
