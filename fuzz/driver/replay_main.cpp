// Standalone driver of a fuzz target for builds without libFuzzer (g++ with
// ASan/UBSan, the normal test run): replays every file of the corpus and
// regression directories given, then feeds mutations of them for a bounded
// time. The mutation seed is printed so a failing run can be repeated, and
// the input in flight is written to a file before a sanitizer or an
// uncaught exception ends the process.
//
// Usage: <target> [-seconds=N] [-seed=N] [-crash_dir=DIR] <dir or file>...
// Single-threaded; the inputs are files of the repository.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when a sanitizer runtime is linked (weak: plain builds link too).
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

// An allocation a peer can make huge must fail loudly, not page for minutes.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the death callback.
const Bytes* g_current = nullptr;
std::string g_crash_dir = ".";

void save_current(const char* why) {
  if (g_current == nullptr) return;
  std::string path = g_crash_dir + "/crash-" + std::to_string(getpid());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(g_current->data(), 1, g_current->size(), f);
    fclose(f);
    fprintf(stderr, "fuzz driver: %s; input (%zu bytes) saved to %s\n", why, g_current->size(), path.c_str());
  }
}

void on_death() { save_current("sanitizer report"); }

// An invariant a target checks itself ends the run with abort().
void on_abort(int) {
  save_current("abort");
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

[[noreturn]] void on_terminate() {
  save_current("uncaught exception");
  std::abort();
}

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;  // an absent directory is an empty corpus
  if (S_ISREG(st.st_mode)) {
    files.push_back(path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) collect(path + "/" + n, files);
}

// A few byte-level mutations in the manner of libFuzzer's: enough to leave
// the seeds' paths in a few seconds, not a replacement for coverage guidance.
class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& pool) {
    Bytes b = base;
    int rounds = 1 + pick(4);
    for (int i = 0; i < rounds; ++i) step(b, pool);
    if (b.size() > kMaxLen) b.resize(kMaxLen);
    return b;
  }

 private:
  static constexpr size_t kMaxLen = 1 << 16;

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step(Bytes& b, const std::vector<Bytes>& pool) {
    static const uint8_t kInteresting[] = {0,   1,   0x7F, 0x80, 0xFF, 0xFE, '0', '9',  '"', '\\', '[',
                                           ']', '{', '}',  '.',  ',',  '-',  '=', '\n', ' ', '%'};
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(pick(256));
        break;
      case 2:  // an interesting byte
        if (!b.empty()) b[pick(b.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 3:  // insert bytes
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), 1 + pick(8),
                 static_cast<uint8_t>(pick(256)));
        break;
      case 4: {  // erase a range
        if (b.empty()) break;
        size_t at = pick(b.size());
        size_t n = 1 + pick(std::min<size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        break;
      }
      case 5:  // truncate
        if (!b.empty()) b.resize(pick(b.size()));
        break;
      case 6: {  // duplicate a range
        if (b.empty()) break;
        size_t at = pick(b.size());
        size_t n = 1 + pick(std::min<size_t>(64, b.size() - at));
        Bytes part(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), part.begin(), part.end());
        break;
      }
      case 7: {  // splice in part of another input
        if (pool.empty()) break;
        const Bytes& o = pool[pick(pool.size())];
        if (o.empty()) break;
        size_t at = pick(o.size());
        size_t n = 1 + pick(o.size() - at);
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), o.begin() + static_cast<long>(at),
                 o.begin() + static_cast<long>(at + n));
        break;
      }
      default: {  // overwrite with a little-endian or big-endian number
        if (b.size() < 4) break;
        size_t at = pick(b.size() - 3);
        uint32_t v = static_cast<uint32_t>(rng_());
        if (pick(2)) v &= 0xFF;
        memcpy(&b[at], &v, 4);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

void run_one(const Bytes& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = 0;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 9);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-crash_dir=", 0) == 0) {
      g_crash_dir = a.substr(11);
    } else {
      collect(a, files);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
  std::set_terminate(on_terminate);
  signal(SIGABRT, on_abort);

  std::vector<Bytes> pool;
  for (const auto& f : files) {
    Bytes b;
    if (!read_file(f, b)) continue;
    run_one(b);
    pool.push_back(std::move(b));
  }
  fprintf(stderr, "fuzz driver: replayed %zu inputs\n", pool.size());
  if (seconds <= 0) return 0;

  fprintf(stderr, "fuzz driver: mutating for %.1f s with -seed=%llu\n", seconds,
          static_cast<unsigned long long>(seed));
  if (pool.empty()) pool.emplace_back();
  Mutator m(seed);
  std::mt19937_64 choose(seed ^ 0x9E3779B97F4A7C15ull);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Bytes b = m.mutate(pool[choose() % pool.size()], pool);
    run_one(b);
    ++runs;
  }
  fprintf(stderr, "fuzz driver: %llu mutated inputs, no finding\n", static_cast<unsigned long long>(runs));
  return 0;
}
