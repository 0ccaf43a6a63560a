/*
 * impair_relay.cpp - a userspace wide-area path between two interfaces of a
 * "router" network namespace: bridges Ethernet frames with AF_PACKET
 * sockets and applies, per direction, random loss, a rate limit with a
 * drop-tail queue (in virtual time) and a one-way delay. The kernel here
 * has no netem, so the benchmark's delay and loss come from this relay.
 *
 *   impair_relay IF_A IF_B --delay MS --loss PERMILLE --rate MBIT
 *                [--queue-ms MS] [--seconds S] [--seed N] [--events 1]
 *                [--episode-loss PERMILLE [--episode-dir both|ab|ba]]
 *
 * One thread per direction (A->B and B->A); each owns its receive socket,
 * its queue (a fixed ring of frame slots) and its send socket; frames are
 * read and sent in batches, and each frame's kernel arrival time is its
 * start, so time spent waiting for the relay counts against the delay. Input: any frame on the two interfaces
 * (only namespaces the benchmark created). Ends after --seconds or on
 * SIGINT/SIGTERM and prints per-direction counters on standard output:
 * late counts frames sent more than 1, 5 and 20 ms after their time,
 * slow_passes receive passes longer than 1, 5 and 20 ms; --events 1 also
 * lists each silence of a flowing input and each late send over 20 ms
 * (monotonic seconds), to tell a stalled sender from a stalled relay.
 * A loss episode: SIGUSR1 starts it, SIGUSR2 ends it; meanwhile the
 * episode's loss replaces --loss on the chosen directions, and each
 * direction counts the frames and bytes that reached it then (what a
 * sender put on the wire during the episode). Another SIGUSR1 during the
 * episode starts those counts afresh (to leave out its first seconds).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_episode{false};
std::atomic<uint32_t> g_episode_count{0};

void on_signal(int) { g_stop = true; }
void on_episode(int sig) {
  if (sig == SIGUSR1) g_episode_count++;
  g_episode = sig == SIGUSR1;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Params {
  int64_t delay_ns = 0;
  uint32_t loss_permille = 0;
  uint32_t episode_permille = 0;
  bool episode = false;  // this direction takes the episode's loss
  double rate_bps = 0;   // 0: unlimited
  int64_t queue_ns = 0;  // drop-tail limit, as time at the rate
  uint64_t seed = 1;
};

struct Counters {
  uint64_t episode_in = 0, episode_bytes = 0;
  uint64_t in = 0, lost = 0, dropped = 0, out = 0, bytes_out = 0, max_backlog_ns = 0, max_lag_ns = 0;
  uint64_t slow[3] = {0, 0, 0};  // passes over 1, 5 and 20 ms
  uint64_t max_pass_frames = 0;
  int64_t first_ns = 0;
  uint64_t late[3] = {0, 0, 0};  // frames sent over 1, 5, 20 ms after their release time
  // Events over 20 ms (monotonic seconds, ms): silences of the input while
  // frames flow (the sender stopped) and frames sent late (the relay stopped).
  std::vector<std::pair<double, double>> gaps, lates;
};

int open_packet_socket(const char* ifname, int* ifindex) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("socket(AF_PACKET)");
    return -1;
  }
  *ifindex = static_cast<int>(if_nametoindex(ifname));
  if (*ifindex == 0) {
    fprintf(stderr, "no interface %s\n", ifname);
    close(fd);
    return -1;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = *ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    perror("bind(AF_PACKET)");
    close(fd);
    return -1;
  }
  int one = 1;
  // Our own transmissions on this interface must not come back as input.
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  // A modest socket buffer: frames the relay cannot take in time are lost
  // rather than delayed without bound.
  int big = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

// Frames wait in a fixed ring of slots: no allocation per frame.
constexpr size_t kSlots = 32768;
constexpr size_t kSlotBytes = 2048;
constexpr int kBatch = 64;

struct Ring {
  std::vector<uint8_t> data = std::vector<uint8_t>(kSlots * kSlotBytes);
  std::vector<int64_t> release = std::vector<int64_t>(kSlots);
  std::vector<uint32_t> len = std::vector<uint32_t>(kSlots);
  size_t head = 0, count = 0;
  uint8_t* slot(size_t i) { return data.data() + (i % kSlots) * kSlotBytes; }
};

// Kernel receive time (CLOCK_REALTIME) moved onto the monotonic clock, so
// time a frame spent in the socket buffer counts against its delay.
int64_t arrival_ns(msghdr* m, int64_t mono_minus_real) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + mono_minus_real;
    }
  }
  return now_ns();
}

int64_t mono_minus_real() {
  timespec r, m;
  clock_gettime(CLOCK_REALTIME, &r);
  clock_gettime(CLOCK_MONOTONIC, &m);
  return (static_cast<int64_t>(m.tv_sec) - r.tv_sec) * 1000000000 + (m.tv_nsec - r.tv_nsec);
}

std::atomic<bool> g_realtime{true};

// Moves frames from rx (interface in) to tx (interface out).
void direction(int rx, int tx, int out_ifindex, Params p, Counters* c) {
  // A wire does not wait for a CPU: the relay's threads run ahead of the
  // programs under test, so their scheduling delays do not become the path's.
  sched_param sp{};
  sp.sched_priority = 20;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) g_realtime = false;
  Ring q;
  int64_t last_depart = 0;  // virtual time the bottleneck finishes its backlog
  int64_t last_arrival = 0;
  uint32_t counted = 0;  // the episode start whose frames are counted
  uint64_t rng = p.seed * 0x9E3779B97F4A7C15ULL + 1;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = out_ifindex;
  to.sll_halen = ETH_ALEN;
  int one = 1;
  setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  int64_t offset = mono_minus_real();
  std::vector<uint8_t> in(kBatch * kSlotBytes);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_ll from[kBatch];
  alignas(cmsghdr) char ctl[kBatch][64];
  mmsghdr out[kBatch];
  iovec oiov[kBatch];
  while (!g_stop) {
    int64_t now = now_ns();
    while (q.count && q.release[q.head % kSlots] <= now) {
      int k = 0;
      while (k < kBatch && k < static_cast<int>(q.count) && q.release[(q.head + k) % kSlots] <= now) {
        size_t i = (q.head + k) % kSlots;
        oiov[k] = {q.slot(i), q.len[i]};
        out[k] = {};
        out[k].msg_hdr.msg_iov = &oiov[k];
        out[k].msg_hdr.msg_iovlen = 1;
        out[k].msg_hdr.msg_name = &to;
        out[k].msg_hdr.msg_namelen = sizeof to;
        k++;
      }
      int64_t worst = 0;
      for (int j = 0; j < k; j++) {
        int64_t l = now - q.release[(q.head + j) % kSlots];
        if (l > 1000000) c->late[0]++;
        if (l > 5000000) c->late[1]++;
        if (l > 20000000) c->late[2]++;
        if (l > worst) worst = l;
      }
      if (worst > 20000000 && c->lates.size() < 64 &&
          (c->lates.empty() || now / 1e9 - c->lates.back().first > 0.05))
        c->lates.push_back({now / 1e9, worst / 1e6});
      int sent = sendmmsg(tx, out, static_cast<unsigned>(k), 0);
      if (sent < 0) sent = k;  // a failed send loses the frames, as a wire would
      for (int j = 0; j < sent; j++) {
        c->out++;
        c->bytes_out += q.len[(q.head + j) % kSlots];
      }
      q.head += static_cast<size_t>(sent);
      q.count -= static_cast<size_t>(sent);
    }
    int64_t wait_ns = q.count ? q.release[q.head % kSlots] - now : 50000000;
    if (wait_ns < 0) wait_ns = 0;
    pollfd pfd{rx, POLLIN, 0};
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    if (ppoll(&pfd, 1, &ts, nullptr) <= 0) continue;
    int64_t pass_start = now_ns();
    uint64_t pass_frames = 0;
    for (;;) {
      for (int k = 0; k < kBatch; k++) {
        iov[k] = {in.data() + k * kSlotBytes, kSlotBytes};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_name = &from[k];
        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
        msgs[k].msg_hdr.msg_control = ctl[k];
        msgs[k].msg_hdr.msg_controllen = sizeof ctl[k];
      }
      int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      pass_frames += static_cast<uint64_t>(n);
      for (int k = 0; k < n; k++) {
        if (from[k].sll_pkttype == PACKET_OUTGOING) continue;
        uint32_t len = msgs[k].msg_len;
        if (len > kSlotBytes) continue;  // larger than any frame of the path
        c->in++;
        const bool episode = g_episode.load(std::memory_order_relaxed);
        if (episode) {
          const uint32_t start = g_episode_count.load(std::memory_order_relaxed);
          if (start != counted) counted = start, c->episode_in = c->episode_bytes = 0;
          c->episode_in++, c->episode_bytes += len;
        }
        const uint32_t loss = episode && p.episode ? p.episode_permille : p.loss_permille;
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        if (loss && rng % 1000 < loss) {
          c->lost++;
          continue;
        }
        int64_t t = arrival_ns(&msgs[k].msg_hdr, offset);
        // Only while traffic flows: a gap in a stream of more than 1000
        // frames a second.
        if (last_arrival && t - last_arrival > 20000000 && c->in > 1000 && c->gaps.size() < 64 &&
            c->out * 1000000000.0 / (t - c->first_ns + 1) > 1000)
          c->gaps.push_back({t / 1e9, (t - last_arrival) / 1e6});
        if (!c->first_ns) c->first_ns = t;
        last_arrival = t;
        int64_t depart = t;
        if (p.rate_bps > 0) {
          int64_t start = last_depart > t ? last_depart : t;
          int64_t backlog = start - t;
          if (p.queue_ns > 0 && backlog > p.queue_ns) {
            c->dropped++;
            continue;
          }
          if (static_cast<uint64_t>(backlog) > c->max_backlog_ns)
            c->max_backlog_ns = static_cast<uint64_t>(backlog);
          // Ethernet framing on the wire: preamble, FCS and gap add 24 bytes.
          depart = start + static_cast<int64_t>((len + 24) * 8 * 1e9 / p.rate_bps);
          last_depart = depart;
        }
        if (q.count == kSlots) {
          c->dropped++;
          continue;
        }
        size_t i = (q.head + q.count) % kSlots;
        memcpy(q.slot(i), in.data() + k * kSlotBytes, len);
        q.len[i] = len;
        q.release[i] = depart + p.delay_ns;
        q.count++;
      }
    }
    int64_t lag = now_ns() - now;
    if (lag > static_cast<int64_t>(c->max_lag_ns)) c->max_lag_ns = static_cast<uint64_t>(lag);
    int64_t pass = now_ns() - pass_start;
    if (pass > 1000000) c->slow[0]++;
    if (pass > 5000000) c->slow[1]++;
    if (pass > 20000000) c->slow[2]++;
    if (pass_frames > c->max_pass_frames) c->max_pass_frames = pass_frames;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: %s IF_A IF_B --delay MS --loss PERMILLE --rate MBIT [--queue-ms MS] "
            "[--seconds S] [--seed N] [--events 1] [--episode-loss PERMILLE [--episode-dir both|ab|ba]]\n",
            argv[0]);
    return 2;
  }
  Params p;
  double seconds = 0;
  bool events = false;
  std::string episode_dir = "both";
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    double v = atof(argv[i + 1]);
    if (k == "--episode-dir")
      episode_dir = argv[i + 1];
    else if (k == "--episode-loss")
      p.episode_permille = static_cast<uint32_t>(v);
    else if (k == "--delay")
      p.delay_ns = static_cast<int64_t>(v * 1e6);
    else if (k == "--loss")
      p.loss_permille = static_cast<uint32_t>(v);
    else if (k == "--rate")
      p.rate_bps = v * 1e6;
    else if (k == "--queue-ms")
      p.queue_ns = static_cast<int64_t>(v * 1e6);
    else if (k == "--seconds")
      seconds = v;
    else if (k == "--seed")
      p.seed = static_cast<uint64_t>(v);
    else if (k == "--events")
      events = v != 0;
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (episode_dir != "both" && episode_dir != "ab" && episode_dir != "ba") {
    fprintf(stderr, "--episode-dir: both, ab or ba\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGUSR1, on_episode);
  signal(SIGUSR2, on_episode);
  int ia = 0, ib = 0;
  int fa = open_packet_socket(argv[1], &ia);
  int fb = open_packet_socket(argv[2], &ib);
  if (fa < 0 || fb < 0) return 1;
  Counters ab, ba;
  Params pb = p;
  pb.seed = p.seed + 1;
  p.episode = episode_dir != "ba";
  pb.episode = episode_dir != "ab";
  std::thread t1(direction, fa, fb, ib, p, &ab);
  std::thread t2(direction, fb, fa, ia, pb, &ba);
  usleep(10000);
  printf("relay %s<->%s delay=%.1fms loss=%u/1000 rate=%.0fMbit/s queue=%.1fms sched=%s\n", argv[1], argv[2],
         p.delay_ns / 1e6, p.loss_permille, p.rate_bps / 1e6, p.queue_ns / 1e6,
         g_realtime ? "fifo" : "other");
  fflush(stdout);
  int64_t end = seconds > 0 ? now_ns() + static_cast<int64_t>(seconds * 1e9) : 0;
  while (!g_stop) {
    usleep(100000);
    if (end && now_ns() > end) g_stop = true;
  }
  t1.join();
  t2.join();
  for (auto d : {std::make_pair("a->b", &ab), std::make_pair("b->a", &ba)})
    printf(
        "%s in=%llu lost=%llu queue_drops=%llu out=%llu bytes=%llu max_backlog=%.1fms "
        "max_pass=%.1fms slow_passes=%llu/%llu/%llu max_pass_frames=%llu late=%llu/%llu/%llu "
        "episode_in=%llu episode_bytes=%llu\n",
        d.first, (unsigned long long)d.second->in, (unsigned long long)d.second->lost,
        (unsigned long long)d.second->dropped, (unsigned long long)d.second->out,
        (unsigned long long)d.second->bytes_out, d.second->max_backlog_ns / 1e6, d.second->max_lag_ns / 1e6,
        (unsigned long long)d.second->slow[0], (unsigned long long)d.second->slow[1],
        (unsigned long long)d.second->slow[2], (unsigned long long)d.second->max_pass_frames,
        (unsigned long long)d.second->late[0], (unsigned long long)d.second->late[1],
        (unsigned long long)d.second->late[2], (unsigned long long)d.second->episode_in,
        (unsigned long long)d.second->episode_bytes);
  for (auto d : {std::make_pair("a->b", &ab), std::make_pair("b->a", &ba)}) {
    if (!events) break;
    for (auto& e : d.second->gaps) printf("%s input_gap at=%.3f ms=%.1f\n", d.first, e.first, e.second);
    for (auto& e : d.second->lates) printf("%s late_out at=%.3f ms=%.1f\n", d.first, e.first, e.second);
  }
  close(fa);
  close(fb);
  return 0;
}
