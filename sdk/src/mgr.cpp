/*
 * mgr.cpp - the manager's two threads, its timer wheel, socket lists,
 * references and outbound queue.
 *
 * Send thread: keeps the cycle clock, runs due protocol timers under their
 * socket's mutex, sends the outbound queue, sweeps closed sockets towards
 * disposal. Receive thread: waits on an epoll set that holds the active
 * sockets' UDP descriptors (a socket joins it when it joins the active
 * list and leaves with it, so a wake-up costs nothing per socket), reads
 * bounded batches, routes a listener's datagrams to the child of their
 * source, checks them and hands them to dispatch under the target's mutex,
 * and disposes of sockets. Only the receive thread frees a socket while it
 * runs, so the socket pointers an epoll wait returns stay valid until its
 * next disposal step.
 * Datagrams read here are the network's; pprocess_in checks them first.
 */
#include "mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "attempt.h"
#include "log.h"
#include "platform.h"
#include "pprocess.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "tv_errno.h"
#include "tv_time.h"

namespace {

constexpr int kRecvPollMs = 50;
// Readiness reports taken per wait; more wait for the next one.
constexpr size_t kRecvEvents = 256;
constexpr int kSweepCountdown = 20;

std::atomic<uint32_t> g_deadline_num{1};
std::atomic<uint32_t> g_deadline_den{1};
std::atomic<qio_test_call_hook_fn> g_call_hook{nullptr};

qio_timer* timer_of(tv_timer* n) {
  return reinterpret_cast<qio_timer*>(reinterpret_cast<char*>(n) - offsetof(qio_timer, node));
}

uint8_t ld8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void st8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The cycle's time measures durations (pacing, net-tick waits, control
// schedules, rate updates): the monotonic clock, which a step of the time
// of day does not move.
void refresh_clock(qio_mgr* m) {
  struct timeval tv;
  tv_time_getmonotime(&tv);
  uint64_t usec = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
  __atomic_store_n(&m->cycle_usec, usec, __ATOMIC_RELEASE);
  __atomic_store_n(&m->cycle_tick, tv_time_tick(), __ATOMIC_RELEASE);
}

// Uniform draws for the loss simulation; one state per thread.
uint32_t draw_1000() {
  static thread_local uint32_t x = 0;
  if (x == 0) x = (uint32_t)tv_time_tick() * 2654435761u ^ (uint32_t)(uintptr_t)&x ^ 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x % 1000;
}

int32_t refs_of(qio_mgr* m, qio_sock* s) {
  tv_mutex_acquire(&m->ref_mutex);
  int32_t r = s->refs;
  tv_mutex_release(&m->ref_mutex);
  return r;
}

int32_t ld32(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

bool calls_in(qio_sock* s) { return ld32(&s->calls) != 0; }

// The receive thread's epoll set follows the active list (list mutex
// held). A child shares its listener's descriptor and is never watched on
// its own. Entering again re-registers: the descriptor may be a new one
// (a retried connect), and a closed one has left the set by itself.
void watch(qio_mgr* m, qio_sock* s) {
  if (s->dg.fd < 0 || (dg_flags(&s->dg) & DG_F_CHILD)) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = s;
  if (epoll_ctl(m->epoll_fd, EPOLL_CTL_ADD, s->dg.fd, &ev) != 0 &&
      (errno != EEXIST || epoll_ctl(m->epoll_fd, EPOLL_CTL_MOD, s->dg.fd, &ev) != 0)) {
    int e = errno;
    QIO_LOG(1, "%sepoll add %s(%d)", s->prefix, tv_errno2str(e), e);
  }
}

void unwatch(qio_mgr* m, qio_sock* s) {
  if (s->dg.fd < 0 || (dg_flags(&s->dg) & DG_F_CHILD)) return;
  epoll_ctl(m->epoll_fd, EPOLL_CTL_DEL, s->dg.fd, nullptr);
}

void list_move(qio_mgr* m, qio_sock* s, qio_link* head, uint8_t which) {
  if (s->on_list == QIO_LIST_ACTIVE) {
    __atomic_sub_fetch(&m->active_count, 1, __ATOMIC_RELAXED);  // the receive thread reads it unlocked
    if (which != QIO_LIST_ACTIVE) unwatch(m, s);
  }
  qio_link_remove(&s->mgr_link);
  qio_link_append(head, &s->mgr_link);
  s->on_list = which;
  if (which == QIO_LIST_ACTIVE) {
    __atomic_add_fetch(&m->active_count, 1, __ATOMIC_RELAXED);
    watch(m, s);
  }
}

// Caller holds the list mutex.
void dispose_locked(qio_mgr* m, qio_sock* s) {
  if (s->on_list == QIO_LIST_ACTIVE) {
    __atomic_sub_fetch(&m->active_count, 1, __ATOMIC_RELAXED);
    unwatch(m, s);
  }
  qio_link_remove(&s->mgr_link);
  s->on_list = QIO_LIST_NONE;
  qio_dispose(&s);
}

// Marks a datagram sealed once, so a datagram sent again after EAGAIN is
// not sealed twice.
constexpr uint32_t kDgSealed = 0x80000000u;
// Marks the datagrams of a cancelled set-up's abort: the only ones of
// their socket still sent.
constexpr uint32_t kDgAbort = 0x40000000u;

// Datagrams handed to the kernel in one sendmmsg call, and read in one
// recvmmsg call.
constexpr unsigned kSendRun = 64;
constexpr unsigned kRecvRun = 64;
// Timers taken off the wheel per send pass; more due wait for the next.
constexpr size_t kTimerRun = 256;

// Applies the loss simulation and seals a datagram once (send thread,
// s's io_mutex held): false when it is gone (dropped). A datagram of an
// earlier connect attempt goes before anything reads it: its bytes belong
// to a session that is gone, and sealing it now would use the new
// attempt's parameters.
bool prepare_out(qio_sock* s, cmn_dg* dg) {
  if (!mgr_dg_may_leave(s, dg)) {
    cmn_dg_free(dg);
    return false;
  }
  if (dg->flags & kDgSealed) return true;
  uint32_t loss = opts_tx_loss(&s->opts);
  if (loss != 0 && draw_1000() <= 10 * loss) {
    cmn_dg_free(dg);
    return false;
  }
  if (pprocess_out(&s->pp, dg) != 0) {
    cmn_dg_free(dg);
    return false;
  }
  dg->flags |= kDgSealed;
  return true;
}

// Where a datagram of s goes (null: the connected peer).
const struct sockaddr_storage* dest_of(qio_sock* s, cmn_dg* dg) {
  // Read without the socket mutex: the receive thread may change other bits.
  const uint32_t df = dg_flags(&s->dg);
  if (df & DG_F_CHILD) return &s->dest;
  if (df & DG_F_CONNECTED) return nullptr;
  if (dg->addr.ss_family != 0) return &dg->addr;
  // Before the endpoint has a fixed peer, unaddressed datagrams go to
  // the address the socket connects to.
  if (s->dest.ss_family != 0) return &s->dest;
  return nullptr;
}

// The address a datagram of s leaves from on a wildcard-bound socket: the
// one the datagram it answers came to, else the one its session's client
// sends to; null: routing picks.
const cmn_dg_local* source_of(const qio_sock* s, const cmn_dg* dg) {
  if (dg->local.family != 0) return &dg->local;
  if (s->dg.local.family != 0) return &s->dg.local;
  return nullptr;
}

bool same_source(const cmn_dg_local* a, const cmn_dg_local* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->family != b->family) return false;
  return memcmp(a->addr, b->addr, a->family == AF_INET ? 4 : 16) == 0;
}

bool same_dest(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->ss_family != b->ss_family) return false;
  return memcmp(a, b, tv_sockaddr_family_len(a->ss_family)) == 0;
}

// Bytes one segmented send may carry (the UDP length field bounds it).
constexpr size_t kGsoBytes = 60000;
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// The endpoint that owns the descriptor s sends on (a child's listener's):
// it keeps the descriptor's don't-fragment state.
dg_endpoint* fd_owner(qio_sock* s) {
  if ((dg_flags(&s->dg) & DG_F_CHILD) && s->parent != nullptr) return &s->parent->dg;
  return &s->dg;
}

// Sends dgs[0..n) on socket s's descriptor (the datagrams are s's, or
// those of children sharing that descriptor with s) with as few system
// calls as the kernel allows: runs of equal-sized datagrams to one address go as one
// segmented send (the kernel cuts them apart again), several of those in
// one sendmmsg. Each datagram leaves with don't-fragment or not as its own
// session's phase says (probes always with it), whoever shares the
// descriptor. Returns how many are gone (sent, or dropped by an error
// the protocol recovers from, e.g. EMSGSIZE for a probe above the path);
// the rest met a full socket buffer and stay queued.
unsigned send_same(qio_sock* s, cmn_dg** dgs, unsigned n) {
  struct Msg {
    unsigned first, count;
    int v4;  // DG_V4_*: what it needs of the descriptor
    union {
      char buf[CMSG_SPACE(sizeof(uint16_t)) + DG_LOCAL_CMSG_ROOM + DG_DONTFRAG_CMSG_ROOM];
      cmsghdr align;
    } ctl;
  };
  mmsghdr mm[kSendRun];
  Msg msg[kSendRun];
  iovec iov[kSendRun];
  const struct sockaddr_storage* to[kSendRun];
  const cmn_dg_local* from[kSendRun];
  bool df[kSendRun];
  bool solo[kSendRun];  // never part of a segmented run
  dg_endpoint* fdd = fd_owner(s);
  // Every socket of a run shares the descriptor, so one flag serves all;
  // a socket bound to an address pays nothing per datagram.
  const bool local = (dg_flags(&s->dg) & DG_F_LOCAL) != 0;
  for (unsigned i = 0; i < n; ++i) {
    qio_sock* o = static_cast<qio_sock*>(dgs[i]->owner);
    to[i] = dest_of(o, dgs[i]);
    from[i] = local ? source_of(o, dgs[i]) : nullptr;
    df[i] = dg_out_dontfrag(&o->dg, dgs[i]);
    solo[i] = df[i] || (dgs[i]->flags & DG_OUT_F_ALONE) != 0;
    iov[i] = {dgs[i]->start, cmn_dg_len(dgs[i])};
  }
  const bool gso = !__atomic_load_n(&s->dg.no_gso, __ATOMIC_RELAXED);
  unsigned nm = 0;
  for (unsigned i = 0; i < n;) {
    unsigned j = i + 1;
    size_t seg = iov[i].iov_len, total = seg;
    // A run: equal sizes, one address; a shorter datagram may end it.
    // Probes kept whole go one by one: a segmented send larger than the
    // path fails whole.
    while (gso && !solo[i] && j < n && !solo[j] && same_dest(to[i], to[j]) && same_source(from[i], from[j]) &&
           total + iov[j].iov_len <= kGsoBytes && iov[j - 1].iov_len == seg && iov[j].iov_len <= seg &&
           iov[j].iov_len > 0) {
      total += iov[j].iov_len;
      ++j;
    }
    Msg& m = msg[nm];
    m.first = i;
    m.count = j - i;
    m.v4 = dg_out_v4(fdd, to[i], dgs[i], df[i]);
    mmsghdr& h = mm[nm];
    memset(&h, 0, sizeof h);
    h.msg_hdr.msg_iov = &iov[i];
    h.msg_hdr.msg_iovlen = m.count;
    h.msg_hdr.msg_name = const_cast<struct sockaddr_storage*>(to[i]);
    h.msg_hdr.msg_namelen = to[i] ? tv_sockaddr_family_len(to[i]->ss_family) : 0;
    size_t ctl = 0;
    if (m.count > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(m.ctl.buf);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t sz = (uint16_t)seg;
      memcpy(CMSG_DATA(c), &sz, sizeof sz);
      ctl = CMSG_SPACE(sizeof(uint16_t));
    }
    if (from[i]) ctl += dg_local_cmsg(from[i], m.ctl.buf + ctl, sizeof m.ctl.buf - ctl);
    ctl += dg_out_cmsg(fdd, df[i], m.ctl.buf + ctl, sizeof m.ctl.buf - ctl);
    if (ctl) {
      h.msg_hdr.msg_control = m.ctl.buf;
      h.msg_hdr.msg_controllen = ctl;
    }
    ++nm;
    i = j;
  }
  unsigned dm = 0, done = 0;
  while (dm < nm) {
    // One call takes the messages that agree on the descriptor's IPv4
    // rule (IPv6 ones carry their own).
    int v4 = msg[dm].v4;
    unsigned end = dm + 1;
    for (; end < nm; ++end) {
      const int w = msg[end].v4;
      if (w == DG_V4_ANY) continue;
      if (v4 == DG_V4_ANY)
        v4 = w;
      else if (w != v4)
        break;
    }
    dg_out_prepare(fdd, v4);
    int r;
    do {
      r = sendmmsg(s->dg.fd, mm + dm, end - dm, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      for (int k = 0; k < r; ++k, ++dm)
        for (unsigned x = 0; x < msg[dm].count; ++x) cmn_dg_free(dgs[msg[dm].first + x]);
      done = dm < nm ? msg[dm].first : n;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    if (msg[dm].count > 1) {
      // The path cannot segment (no checksum offload, say): this socket
      // sends datagram by datagram from now on.
      __atomic_store_n(&s->dg.no_gso, 1, __ATOMIC_RELAXED);
      return done + send_same(s, dgs + done, n - done);
    }
    // Other errors are losses of this one datagram. A refusal the send
    // took from the receive counts the same (s's own, connected socket).
    if (r < 0 && errno == ECONNREFUSED) dg_note_refused(&s->dg);
    cmn_dg_free(dgs[msg[dm].first]);
    ++dm;
    done = dm < nm ? msg[dm].first : n;
  }
  return done;
}

// True when s is a child sending on the descriptor fd (its listener's).
bool child_on(const qio_sock* s, int32_t fd) {
  return (__atomic_load_n(&s->dg.flags, __ATOMIC_RELAXED) & DG_F_CHILD) && s->dg.fd == fd;
}

// Sends the outbound queue (send thread) in runs per descriptor: a run is
// one socket's datagrams, or those of children of one listener, which
// share its UDP socket (a listener's replies to many sessions then leave
// in one call). A full socket buffer ends this cycle's sending: the
// datagrams not sent go back to the head of the queue in order (keeping
// their references), so nothing is dropped as lost.
void send_queue(qio_mgr* m) {
  cmn_dg* batch[kSendRun];
  for (;;) {
    unsigned n = 0;
    tv_mutex_acquire(&m->ref_mutex);
    while (n < kSendRun) {
      cmn_dg* dg = cmn_dg_list_pop(&m->outbound);
      if (dg == nullptr) break;
      batch[n++] = dg;
    }
    if (n) ++m->send_runs_taken;
    tv_mutex_release(&m->ref_mutex);
    if (n == 0) return;
    unsigned i = 0;
    bool full = false;
    cmn_dg* run[kSendRun];
    qio_sock* gone[kSendRun];  // owners of datagrams sent or dropped
    unsigned ngone = 0;
    while (i < n && !full) {
      qio_sock* s = static_cast<qio_sock*>(batch[i]->owner);
      unsigned k = 0, j = i;
      // A socket's io_mutex is held across its send (a connector's
      // descriptor may be replaced under it). A child's descriptor is its
      // listener's, which outlives the child's references: the children of
      // a shared run are each locked only while their datagrams are sealed,
      // one at a time, so no two of them are ever held together.
      tv_mutex_acquire(&s->io_mutex);
      const int32_t fd = s->dg.fd;
      const bool shared = child_on(s, fd);
      if (shared) tv_mutex_release(&s->io_mutex);
      for (; j < n; ++j) {
        qio_sock* o = static_cast<qio_sock*>(batch[j]->owner);
        if (o != s && !(shared && child_on(o, fd))) break;
        if (shared) tv_mutex_acquire(&o->io_mutex);
        if (prepare_out(o, batch[j]))
          run[k++] = batch[j];
        else
          gone[ngone++] = o;
        if (shared) tv_mutex_release(&o->io_mutex);
      }
      qio_sock* owners[kSendRun];
      for (unsigned x = 0; x < k; ++x) owners[x] = static_cast<qio_sock*>(run[x]->owner);
      unsigned sent = send_same(s, run, k);
      if (!shared) tv_mutex_release(&s->io_mutex);
      for (unsigned x = 0; x < sent; ++x) gone[ngone++] = owners[x];
      if (sent < k) {
        // Back in order: the unsent rest of this run, then the batch's
        // later datagrams.
        cmn_dg_list again;
        cmn_dg_list_init(&again);
        for (unsigned x = sent; x < k; ++x) cmn_dg_list_append(&again, run[x]);
        for (unsigned x = j; x < n; ++x) cmn_dg_list_append(&again, batch[x]);
        tv_mutex_acquire(&m->ref_mutex);
        cmn_dg_list_splice(&again, &m->outbound);
        cmn_dg_list_splice(&m->outbound, &again);
        tv_mutex_release(&m->ref_mutex);
        full = true;
      }
      i = j;
    }
    tv_mutex_acquire(&m->ref_mutex);
    for (unsigned x = 0; x < ngone; ++x) --gone[x]->refs;
    ++m->send_runs_done;
    tv_mutex_release(&m->ref_mutex);
    if (full || n < kSendRun) return;
  }
}

void sweep(qio_mgr* m) {
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* l = m->inactive.next; l != &m->inactive;) {
    qio_link* next = l->next;
    qio_sock* s = qio_sock_of_mgr_link(l);
    if (qio_can_dispose(s)) {
      list_move(m, s, &m->dispose, QIO_LIST_DISPOSE);
    } else if (__atomic_load_n(&s->io_ready, __ATOMIC_ACQUIRE) && s->io.rx_batch &&
               stream_rx_pending(&s->stream)) {
      s->io.rx_batch(&s->io);
    }
    l = next;
  }
  tv_mutex_release(&m->list_mutex);
}

// A stop that waited too long (send thread). The active sockets leave
// the poll set so the receive thread can end; once it has, every closed
// socket is ended, their queued datagrams dropped and the records
// disposed of, a listener after its children. True when done.
bool force_end_step(qio_mgr* m) {
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* l = m->active.next; l != &m->active;) {
    qio_link* next = l->next;
    list_move(m, qio_sock_of_mgr_link(l), &m->inactive, QIO_LIST_INACTIVE);
    l = next;
  }
  tv_mutex_release(&m->list_mutex);
  mgr_wake_recv(m);
  if (ld8(&m->recv_running)) return false;

  std::vector<qio_sock*> left;
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* head : {&m->inactive, &m->dispose}) {
    for (qio_link* l = head->next; l != head; l = l->next) {
      qio_sock* s = qio_sock_of_mgr_link(l);
      if (qio_flag_test(s, QIO_F_CLOSED)) left.push_back(s);
    }
  }
  tv_mutex_release(&m->list_mutex);
  for (qio_sock* s : left) qio_force_end(s);
  // A call still inside one (a wait ends now) leaves within its next
  // wake; its record must outlive it.
  for (qio_sock* s : left)
    if (calls_in(s)) return false;

  // Nothing will send the queue any more.
  tv_mutex_acquire(&m->ref_mutex);
  while (cmn_dg* dg = cmn_dg_list_pop(&m->outbound)) {
    --static_cast<qio_sock*>(dg->owner)->refs;
    cmn_dg_free(dg);
  }
  tv_mutex_release(&m->ref_mutex);

  tv_mutex_acquire(&m->list_mutex);
  size_t disposed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (qio_sock*& s : left) {
      if (s == nullptr || (pass == 0) != (s->children == nullptr)) continue;
      if (s->children) {
        // A child the application still holds keeps its listener.
        tv_mutex_acquire(&s->children->mutex);
        uint32_t n = s->children->count;
        tv_mutex_release(&s->children->mutex);
        if (n != 0) continue;
      }
      if (refs_of(m, s) != 0) QIO_LOG(2, "%sdisposed of with %d references", s->prefix, refs_of(m, s));
      dispose_locked(m, s);
      s = nullptr;
      ++disposed;
    }
  }
  uint32_t still_open = 0;
  for (qio_link* head : {&m->inactive, &m->dispose})
    for (qio_link* l = head->next; l != head; l = l->next) ++still_open;
  tv_mutex_release(&m->list_mutex);
  QIO_LOG(1, "Mgr stop: %zu sockets ended and disposed of, %u left open", disposed, still_open);
  return true;
}

// The send thread's sleep. Queued datagrams and timers due now cut it
// short (mgr_kick_send), so a reply leaves as soon as dispatch has built
// it. A futex word instead of a condition variable: a ring while the
// thread is awake costs no system call, one while it sleeps a single wake,
// and neither side takes a mutex the other just left (a condition's waiter
// re-takes its mutex as contended, so each of its wake-ups cost the waker
// and the waiter a futex call more).
void send_sleep(qio_mgr* m, int ms) {
  uint32_t awake = 0;
  if (!__atomic_compare_exchange_n(&m->send_bell, &awake, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return;  // rung meanwhile
  timespec rel{0, ms * 1000000L};
  syscall(SYS_futex, &m->send_bell, FUTEX_WAIT_PRIVATE, 2, &rel, nullptr, 0);
}

void* send_thr(void* arg) {
  qio_mgr* m = static_cast<qio_mgr*>(arg);
  tv_mutex_acquire(&m->send_mutex);
  st8(&m->send_running, 1);
  st8(&m->send_started, 1);
  tv_cond_signal_all(&m->send_cond);
  tv_mutex_release(&m->send_mutex);

  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  int countdown = kSweepCountdown;
  for (;;) {
    refresh_clock(m);
    // The pass's due timers leave the wheel before any of them runs: one
    // that a callback re-arms for now or earlier waits for the next pass,
    // after the queue below has gone out. A callback that keeps doing so
    // costs a pass each time, never the other sessions' timers and sends.
    qio_timer* taken[kTimerRun];
    const size_t n = mgr_timers_take_due(m, mgr_tick(m), taken, kTimerRun);
    for (size_t i = 0; i < n; ++i) mgr_run_timer(m, taken[i], &replies);
    send_queue(m);

    refresh_clock(m);
    uint64_t now = mgr_tick(m);
    tv_mutex_acquire(&m->timer_mutex);
    tv_timer* next = tv_timers_next(&m->timers);
    uint64_t due = next ? next->expiry : 0;
    tv_mutex_release(&m->timer_mutex);
    int sleep_ms = 0;
    if (next != nullptr && due > now) {
      sleep_ms = 1;
    } else if (next == nullptr || due == 0) {
      sleep_ms = 4;
      countdown -= countdown / 2;
    }
    if (sleep_ms > 0) send_sleep(m, sleep_ms);
    // Work rung for from here on is seen by the next cycle.
    __atomic_store_n(&m->send_bell, 0, __ATOMIC_SEQ_CST);
    if (countdown > 0) {
      --countdown;
    } else {
      sweep(m);
      countdown = kSweepCountdown;
    }

    if (ld8(&m->stop)) {
      if (ld8(&m->force_end) && force_end_step(m)) break;
      tv_mutex_acquire(&m->list_mutex);
      // The receive thread may still hold sockets from its last poll
      // set: dispose of the rest only once it has ended.
      bool idle = m->active_count == 0 && qio_link_empty(&m->inactive) && !ld8(&m->recv_running);
      if (idle) {
        for (qio_link* l = m->dispose.next; l != &m->dispose;) {
          qio_link* next = l->next;
          qio_sock* s = qio_sock_of_mgr_link(l);
          if (!mgr_in_use(m, s)) dispose_locked(m, s);
          l = next;
        }
        // A socket still referenced (a timer about to fire) waits
        // for the next cycle.
        idle = qio_link_empty(&m->dispose);
      }
      tv_mutex_release(&m->list_mutex);
      if (idle) break;
    }
  }
  tv_mutex_acquire(&m->send_mutex);
  st8(&m->send_running, 0);
  tv_cond_signal_all(&m->send_cond);
  tv_mutex_release(&m->send_mutex);
  return nullptr;
}

// Hands datagrams to dispatch under their target's mutex, held across a
// run of datagrams for the same session. Replies gather in the caller's
// list: the receive thread queues a whole wake-up's replies at once, so
// the send thread is woken once for them and sends those that share a
// UDP socket in one call. No socket is freed meanwhile: only this thread
// disposes of sockets, between its waits.
struct Dispatcher {
  qio_sock* locked = nullptr;
  cmn_dg_list* replies;
  explicit Dispatcher(cmn_dg_list* out) : replies(out) {}
  ~Dispatcher() { release(); }
  void hold(qio_sock* t) {
    if (locked == t) return;
    release();
    tv_mutex_acquire(&t->mutex);
    locked = t;
  }
  void release() {
    if (locked == nullptr) return;
    tv_mutex_release(&locked->mutex);
    locked = nullptr;
  }
};

// Answers the dispatch of one datagram queued after `last` leave from the
// address that datagram came to, unless they name their own.
void answer_from(cmn_dg_list* replies, cmn_dg_link* last, const cmn_dg_local& local) {
  for (cmn_dg_link* l = last->next; l != &replies->head; l = l->next) {
    cmn_dg* r = cmn_dg_of(l);
    if (r->local.family == 0) r->local = local;
  }
}

// Receives up to limit datagrams on socket s and dispatches them; their
// replies go to the tail of `replies`. Returns how many were read.
uint32_t recv_batch(qio_sock* s, uint32_t limit, cmn_dg_list* replies) {
  Dispatcher d(replies);
  const bool local = (dg_flags(&s->dg) & DG_F_LOCAL) != 0;
  qio_child_memo memo;
  memo.valid = 0;
  cmn_dg* dgs[kRecvRun];
  bool drained = false;
  uint32_t left = limit;
  while (left > 0 && !drained) {
    unsigned want = left < kRecvRun ? left : kRecvRun, n = 0;
    while (n < want && (dgs[n] = cmn_dg_alloc(s, 0, 0)) != nullptr) ++n;
    unsigned got = 0;
    int err = ENOMEM;
    if (n) {
      tv_mutex_acquire(&s->io_mutex);
      err = dg_recv_batch(&s->dg, dgs, n, &got);
      // Read on the descriptor of the attempt that holds it now: a retry
      // replaces both under this mutex.
      for (unsigned k = 0; k < got; ++k) cmn_dg_stamp(dgs[k], s);
      tv_mutex_release(&s->io_mutex);
    }
    for (unsigned k = got; k < n; ++k) cmn_dg_free(dgs[k]);
    if (err == ECONNREFUSED) {
      d.hold(s);
      qio_attempt_end_if_refused(s);
    }
    if (err != 0 || got < n) drained = true;
    left -= got < left ? got : left;
    if (got) qio_test_call_point(s, "read");
    for (unsigned k = 0; k < got; ++k) {
      cmn_dg* dg = dgs[k];
      if (s->children) {
        if (qio_sock* child = qio_route_child(s->children, dg, &memo)) dg->owner = child;
      }
      qio_sock* target = static_cast<qio_sock*>(dg->owner);
      cmn_dg_local arrived;  // dispatch may free dg
      if (local) arrived = dg->local;
      d.hold(target);
      if (!mgr_open_read(s, target, dg)) {
        cmn_dg_free(dg);
        continue;
      }
      while (target != nullptr) {
        d.hold(target);
        uint32_t loss = opts_rx_loss(&target->opts);
        qio_sock* next = nullptr;
        if (qio_flag_test(target, QIO_F_ENDED) || (loss != 0 && draw_1000() <= 10 * loss)) {
          cmn_dg_free(dg);
        } else {
          cmn_dg_link* last = local ? d.replies->head.prev : nullptr;
          next = qio_handle_pkt(target, d.replies, dg);
          if (local) answer_from(d.replies, last, arrived);
        }
        qio_note_end(target);
        // Later datagrams of this peer in the batch go to the new child.
        if (next) memo.valid = 0;
        target = next;
      }
    }
  }
  d.release();
  // A drained socket hands what its stream gathered to the reader now.
  if (drained && !s->children && (s->io.flags & QIO_IO_F_INUSE) && s->io.rx_batch) s->io.rx_batch(&s->io);
  return limit - left;
}

// Disposes of what may go (receive thread, between its waits): closed
// sockets the send thread's sweep queued, and, every poll period, closed
// active sockets that meet the disposal rule.
void dispose_step(qio_mgr* m, bool walk_active) {
  tv_mutex_acquire(&m->list_mutex);
  for (qio_link* l = m->dispose.next; l != &m->dispose;) {
    qio_link* next = l->next;
    qio_sock* s = qio_sock_of_mgr_link(l);
    if (!mgr_in_use(m, s)) dispose_locked(m, s);
    l = next;
  }
  for (qio_link* l = m->active.next; walk_active && l != &m->active;) {
    qio_link* next = l->next;
    qio_sock* s = qio_sock_of_mgr_link(l);
    if (qio_can_dispose(s)) dispose_locked(m, s);
    l = next;
  }
  tv_mutex_release(&m->list_mutex);
}

void* recv_thr(void* arg) {
  qio_mgr* m = static_cast<qio_mgr*>(arg);
  tv_mutex_acquire(&m->recv_mutex);
  st8(&m->recv_running, 1);
  st8(&m->recv_started, 1);
  tv_cond_signal_all(&m->recv_cond);
  tv_mutex_release(&m->recv_mutex);

  std::vector<epoll_event> events(kRecvEvents);
  uint64_t walked = 0;
  for (;;) {
    const uint64_t tick = tv_time_tick();
    const bool walk = tick - walked >= (uint64_t)kRecvPollMs;
    if (walk) walked = tick;
    dispose_step(m, walk);

    int r = epoll_wait(m->epoll_fd, events.data(), (int)events.size(), kRecvPollMs);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      QIO_LOG(1, "select %s(%d)", tv_errno2str(e), e);
    }
    int ready = 0;
    for (int i = 0; i < r; ++i) {
      if (events[i].data.ptr != nullptr) {
        ++ready;
        continue;
      }
      char buf[64];
      while (read(m->wake_fd[0], buf, sizeof buf) > 0) {
      }
    }
    if (ready > 0) {
      uint32_t limit =
          __atomic_load_n(&m->active_count, __ATOMIC_RELAXED) == 1 ? m->batch_one : m->batch_many;
      if (ready >= 2) limit = m->batch_busy;
      // Replies go to the send thread once a send run's worth of
      // datagrams was read since the last hand-over, and at the end of the
      // wake-up: one over many sockets does not hold the first ones'
      // acknowledgements back.
      cmn_dg_list replies;
      cmn_dg_list_init(&replies);
      uint32_t read_since = 0;
      for (int i = 0; i < r; ++i) {
        if (events[i].data.ptr == nullptr) continue;
        read_since += recv_batch(static_cast<qio_sock*>(events[i].data.ptr), limit, &replies);
        if (read_since >= kSendRun) {
          mgr_queue_replies(m, &replies);
          read_since = 0;
        }
      }
      mgr_queue_replies(m, &replies);
    }
    if (ld8(&m->stop)) {
      tv_mutex_acquire(&m->list_mutex);
      bool done = m->active_count == 0;
      tv_mutex_release(&m->list_mutex);
      if (done) break;
    }
  }
  tv_mutex_acquire(&m->recv_mutex);
  st8(&m->recv_running, 0);
  tv_cond_signal_all(&m->recv_cond);
  tv_mutex_release(&m->recv_mutex);
  return nullptr;
}

}  // namespace

extern "C" {

bool mgr_dg_may_leave(struct qio_sock* s, const struct cmn_dg* dg) {
  if (dg->attempt != __atomic_load_n(&s->attempt, __ATOMIC_ACQUIRE)) return false;
  return !qio_flag_test(s, QIO_F_CANCELLED) || (dg->flags & kDgAbort);
}

bool mgr_open_read(struct qio_sock* reader, struct qio_sock* target, struct cmn_dg* dg) {
  // A retry may have started since the read: what the earlier attempt's
  // peer sent (an init-ack with a cookie for the old port, say) must not
  // set the new attempt up. A listener's children never connect.
  if (target == reader && reader->children == nullptr &&
      dg->attempt != __atomic_load_n(&reader->attempt, __ATOMIC_ACQUIRE)) {
    pprocess_reject(&target->pp, dg, "earlier attempt");
    return false;
  }
  // Connected, the kernel takes only the peer's datagrams, but what it
  // queued before the connect (a bound client's port, a responder's port
  // while it waited for its peer) came from anyone, and may be read after
  // it. A child is its listener's datagrams from its peer's address already.
  const uint32_t df = dg_flags(&target->dg);
  if ((df & DG_F_CONNECTED) && !(df & DG_F_CHILD) && !dg_is_peer(&target->dg, &dg->addr)) {
    pprocess_reject(&target->pp, dg, "not from peer");
    return false;
  }
  return pprocess_in(&target->pp, dg) == 0;
}

uint64_t mgr_tick(const qio_mgr* m) { return __atomic_load_n(&m->cycle_tick, __ATOMIC_ACQUIRE); }

void mgr_time(const qio_mgr* m, struct timeval* out) {
  uint64_t usec = __atomic_load_n(&m->cycle_usec, __ATOMIC_ACQUIRE);
  out->tv_sec = (time_t)(usec / 1000000u);
  out->tv_usec = (suseconds_t)(usec % 1000000u);
}

void qio_timer_init(qio_timer* t, struct qio_sock* owner, void* arg, const char* name, qio_timer_fn cb) {
  t->owner = owner;
  t->arg = arg;
  t->name = name;
  t->cb = cb;
  tv_timer_init(&t->node);
  t->in_flight = t->cancelled = 0;
}

void qio_copy_keeping_timers(void* rec, const void* fresh, size_t size, const size_t* timers, size_t n) {
  char* to = static_cast<char*>(rec);
  const char* from = static_cast<const char*>(fresh);
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    memcpy(to + at, from + at, timers[i] - at);
    at = timers[i] + sizeof(qio_timer);
  }
  memcpy(to + at, from + at, size - at);
}

void qio_timer_add(qio_mgr* m, qio_timer* t, uint64_t expiry) {
  // The reference is taken first, so an armed timer never points at a
  // socket whose count reads 0.
  mgr_ref(m, t->owner);
  tv_mutex_acquire(&m->timer_mutex);
  bool was_armed = tv_timer_del(&m->timers, &t->node);
  tv_timer_add(&m->timers, &t->node, expiry);
  tv_mutex_release(&m->timer_mutex);
  if (was_armed) mgr_unref(m, t->owner);
  if (expiry <= mgr_tick(m)) mgr_kick_send(m);
}

bool qio_timer_del(qio_mgr* m, qio_timer* t) {
  tv_mutex_acquire(&m->timer_mutex);
  bool was_armed = tv_timer_del(&m->timers, &t->node);
  // A stopped sub-protocol (or one reset for a new attempt) must not see
  // the callback of a run that expired before the stop.
  if (t->in_flight) t->cancelled = 1;
  tv_mutex_release(&m->timer_mutex);
  if (was_armed) mgr_unref(m, t->owner);
  return was_armed;
}

bool qio_timer_armed(qio_mgr* m, qio_timer* t) {
  tv_mutex_acquire(&m->timer_mutex);
  bool armed = !tv_timer_is_init(&t->node);
  tv_mutex_release(&m->timer_mutex);
  return armed;
}

void cmn_timer_add_imminent(qio_mgr* m, qio_timer* t) { qio_timer_add(m, t, mgr_tick(m)); }

void mgr_ref(qio_mgr* m, struct qio_sock* s) {
  tv_mutex_acquire(&m->ref_mutex);
  ++s->refs;
  tv_mutex_release(&m->ref_mutex);
}

void mgr_unref(qio_mgr* m, struct qio_sock* s) {
  tv_mutex_acquire(&m->ref_mutex);
  --s->refs;
  tv_mutex_release(&m->ref_mutex);
}

// Atomic, not under the reference mutex: every call of every socket takes
// its hold, and the send thread holds that mutex for each run it sends.
void mgr_hold_call(qio_mgr* m, struct qio_sock* s, bool waits) {
  __atomic_add_fetch(&s->calls, 1, __ATOMIC_ACQ_REL);
  if (waits) __atomic_add_fetch(&s->waits, 1, __ATOMIC_ACQ_REL);
  __atomic_add_fetch(&m->calls, 1, __ATOMIC_ACQ_REL);
}

void mgr_release_call(qio_mgr* m, struct qio_sock* s, bool waits) {
  if (waits) __atomic_sub_fetch(&s->waits, 1, __ATOMIC_ACQ_REL);
  __atomic_sub_fetch(&s->calls, 1, __ATOMIC_ACQ_REL);
  __atomic_sub_fetch(&m->calls, 1, __ATOMIC_ACQ_REL);
}

bool mgr_stopping(const qio_mgr* m) { return ld8(&m->stopping) != 0; }

bool mgr_call_waits(qio_mgr*, struct qio_sock* s) { return ld32(&s->waits) != 0; }

bool mgr_other_call_waits(qio_mgr*, struct qio_sock* s) { return ld32(&s->waits) > 1; }

bool mgr_in_use(qio_mgr* m, struct qio_sock* s) {
  if (calls_in(s)) return true;
  tv_mutex_acquire(&m->ref_mutex);
  const bool used = s->refs != 0;
  tv_mutex_release(&m->ref_mutex);
  return used;
}

void mgr_queue_replies(qio_mgr* m, struct cmn_dg_list* replies) {
  if (cmn_dg_list_empty(replies)) return;
  tv_mutex_acquire(&m->ref_mutex);
  for (cmn_dg_link* l = replies->head.next; l != &replies->head; l = l->next) {
    ++static_cast<qio_sock*>(cmn_dg_of(l)->owner)->refs;
  }
  cmn_dg_list_splice(&m->outbound, replies);
  tv_mutex_release(&m->ref_mutex);
  mgr_kick_send(m);
}

void mgr_queue_abort(qio_mgr* m, struct qio_sock* s, struct cmn_dg_list* out) {
  for (cmn_dg_link* l = out->head.next; l != &out->head; l = l->next) cmn_dg_of(l)->flags |= kDgAbort;
  // Set before the abort is queued: the send thread, having taken the
  // abort, sees the mark for everything of s it takes after it.
  qio_flag_set(s, QIO_F_CANCELLED);
  mgr_queue_replies(m, out);
}

void mgr_send_notice(qio_mgr* m, struct qio_sock* s) {
  if (!qio_flag_test(s, QIO_F_CANCELLED)) return;  // nothing to tell
  const uint64_t until = tv_time_tick() + 1000;
  for (;;) {
    cmn_dg* run[kSendRun];
    unsigned n = 0;
    tv_mutex_acquire(&s->io_mutex);
    tv_mutex_acquire(&m->ref_mutex);
    for (cmn_dg_link* l = m->outbound.head.next; l != &m->outbound.head && n < kSendRun;) {
      cmn_dg* dg = cmn_dg_of(l);
      l = l->next;
      if (dg->owner == s && (dg->flags & kDgAbort)) {
        cmn_dg_list_remove(dg);
        run[n++] = dg;
      }
    }
    // A run the send thread took before may hold some of them: it sends
    // them on this descriptor, which stays until the caller moves on.
    const uint64_t taken = m->send_runs_taken;
    const bool in_hand = m->send_runs_done != taken;
    tv_mutex_release(&m->ref_mutex);
    unsigned k = 0;
    for (unsigned x = 0; x < n; ++x)
      if (prepare_out(s, run[x])) run[k++] = run[x];
    // A full socket buffer loses the rest: the peer's own deadlines end
    // its session then.
    for (unsigned x = send_same(s, run, k); x < k; ++x) cmn_dg_free(run[x]);
    tv_mutex_release(&s->io_mutex);
    if (n) {
      tv_mutex_acquire(&m->ref_mutex);
      s->refs -= (int32_t)n;
      tv_mutex_release(&m->ref_mutex);
    }
    if (!in_hand) return;
    // The send thread finishes a run without any socket mutex.
    for (;;) {
      tv_mutex_acquire(&m->ref_mutex);
      const bool done = m->send_runs_done - taken < (uint64_t)1 << 63;
      tv_mutex_release(&m->ref_mutex);
      if (done) break;
      if (tv_time_tick() >= until) return;
      usleep(200);
    }
  }
}

void mgr_wake_recv(qio_mgr* m) {
  char c = 1;
  ssize_t r = write(m->wake_fd[1], &c, 1);
  (void)r;  // a full pipe already wakes the thread
}

void mgr_kick_send(qio_mgr* m) {
  if (__atomic_exchange_n(&m->send_bell, 1, __ATOMIC_SEQ_CST) == 2)
    syscall(SYS_futex, &m->send_bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void mgr_add_active(qio_mgr* m, struct qio_sock* s) {
  // The epoll set takes the descriptor at once, even during a wait.
  tv_mutex_acquire(&m->list_mutex);
  list_move(m, s, &m->active, QIO_LIST_ACTIVE);
  tv_mutex_release(&m->list_mutex);
}

void mgr_add_inactive(qio_mgr* m, struct qio_sock* s) {
  tv_mutex_acquire(&m->list_mutex);
  list_move(m, s, &m->inactive, QIO_LIST_INACTIVE);
  tv_mutex_release(&m->list_mutex);
}

int mgr_init(qio_mgr* m) {
  memset(m, 0, sizeof *m);
  opts_init(&m->defaults, nullptr, "MGR");
  tv_mutex_init(&m->timer_mutex);
  tv_mutex_init_recursive(&m->list_mutex);
  tv_mutex_init(&m->ref_mutex);
  vlinks_init(&m->vlinks);
  refresh_clock(m);
  tv_timers_init(&m->timers, mgr_tick(m));
  qio_link_init(&m->inactive);
  qio_link_init(&m->active);
  qio_link_init(&m->dispose);
  cmn_dg_list_init(&m->outbound);
  tv_mutex_init(&m->send_mutex);
  tv_cond_init(&m->send_cond, &m->send_mutex);
  tv_mutex_init(&m->recv_mutex);
  tv_cond_init(&m->recv_cond, &m->recv_mutex);
  m->batch_one = 184;
  m->batch_many = 50;
  m->batch_busy = 20;
  m->wake_fd[0] = m->wake_fd[1] = -1;
  m->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake pipe
  if (m->epoll_fd < 0 || pipe2(m->wake_fd, O_NONBLOCK | O_CLOEXEC) != 0 ||
      epoll_ctl(m->epoll_fd, EPOLL_CTL_ADD, m->wake_fd[0], &ev) != 0) {
    int e = errno;
    mgr_fini(m);
    return e;
  }
  return 0;
}

void mgr_start(qio_mgr* m) {
  if (m == nullptr) return;
  tv_mutex_acquire(&m->send_mutex);
  if (tv_thread_spawn(&m->send_thread, send_thr, m) == 0) {
    while (!ld8(&m->send_started) && !ld8(&m->stop)) tv_cond_wait(&m->send_cond);
  }
  tv_mutex_release(&m->send_mutex);
  tv_mutex_acquire(&m->recv_mutex);
  if (tv_thread_spawn(&m->recv_thread, recv_thr, m) == 0) {
    while (!ld8(&m->recv_started) && !ld8(&m->stop)) tv_cond_wait(&m->recv_cond);
  }
  tv_mutex_release(&m->recv_mutex);
}

void mgr_stop(qio_mgr* m) {
  if (m == nullptr) return;
  st8(&m->stopping, 1);
  tv_mutex_acquire(&m->send_mutex);
  st8(&m->stop, 1);
  mgr_kick_send(m);
  // Closed sessions normally end within their close exchange; one that
  // does not (a lost reference, a peer that never lets go) must not hold
  // the process at exit.
  const uint64_t bound = qio_deadline_ms(MGR_STOP_WAIT_MS);
  const uint64_t t0 = tv_time_tick();
  while (ld8(&m->send_running)) {
    if (!ld8(&m->force_end) && tv_time_tick() - t0 >= bound) {
      QIO_LOG(1, "Mgr stop: sockets not disposed of after %llu ms, ending them", (unsigned long long)bound);
      st8(&m->force_end, 1);
    }
    tv_cond_timedwait_ms(&m->send_cond, 100);
  }
  tv_mutex_release(&m->send_mutex);
  mgr_wake_recv(m);
  tv_mutex_acquire(&m->recv_mutex);
  while (ld8(&m->recv_running)) tv_cond_timedwait_ms(&m->recv_cond, 100);
  tv_mutex_release(&m->recv_mutex);
  // A call still waiting on a socket (one the application never closed)
  // sees the stop at its next wake and leaves; it still uses the locks.
  for (;;) {
    if (ld32(&m->calls) == 0) break;
    usleep(10000);
  }
  st8(&m->stopping, 0);
  if (ld8(&m->send_started)) tv_thread_join(m->send_thread);
  if (ld8(&m->recv_started)) tv_thread_join(m->recv_thread);
  st8(&m->send_started, 0);
  st8(&m->recv_started, 0);
  st8(&m->force_end, 0);
}

void mgr_fini(qio_mgr* m) {
  QIO_LOG(4, "mgr_fini");
  uint32_t inactive = 0;
  for (qio_link* l = m->inactive.next; l && l != &m->inactive; l = l->next) ++inactive;
  if (inactive) QIO_LOG(2, "Mgr destroyed with %u inactive sockets.", inactive);
  if (m->active_count) QIO_LOG(2, "Mgr destroyed with %u active sockets.", m->active_count);
  cmn_dg_list_free(&m->outbound);
  tv_timers_fini(&m->timers);
  tv_mutex_destroy(&m->timer_mutex);
  tv_mutex_destroy(&m->list_mutex);
  tv_mutex_destroy(&m->ref_mutex);
  vlinks_fini(&m->vlinks);
  tv_cond_destroy(&m->send_cond);
  tv_mutex_destroy(&m->send_mutex);
  tv_cond_destroy(&m->recv_cond);
  tv_mutex_destroy(&m->recv_mutex);
  for (int* fd : {&m->wake_fd[0], &m->wake_fd[1], &m->epoll_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  opts_fini(&m->defaults);
}

void mgr_run_timer(qio_mgr* m, struct qio_timer* t, struct cmn_dg_list* replies) {
  qio_sock* s = t->owner;
  tv_mutex_acquire(&s->mutex);
  tv_mutex_acquire(&m->timer_mutex);
  const bool cancelled = t->cancelled;
  t->in_flight = t->cancelled = 0;
  tv_mutex_release(&m->timer_mutex);
  if (!cancelled && !qio_flag_test(s, QIO_F_ENDED) && t->cb) t->cb(t->arg, replies, t);
  qio_note_end(s);
  tv_mutex_release(&s->mutex);
  mgr_queue_replies(m, replies);
  mgr_unref(m, s);
}

struct qio_timer* mgr_timers_expire(qio_mgr* m) {
  return mgr_timers_expire_at(m, mgr_tick(m));
}

struct qio_timer* mgr_timers_expire_at(qio_mgr* m, uint64_t now) {
  qio_timer* t = nullptr;
  mgr_timers_take_due(m, now, &t, 1);
  return t;
}

size_t mgr_timers_take_due(qio_mgr* m, uint64_t now, struct qio_timer** out, size_t max) {
  size_t n = 0;
  tv_mutex_acquire(&m->timer_mutex);
  while (n < max) {
    tv_timer* node = tv_timers_expire(&m->timers, now);
    if (node == nullptr) break;
    // In flight until mgr_run_timer: a qio_timer_del meanwhile (another
    // taken timer's callback, or another thread) marks the run skipped.
    qio_timer* t = timer_of(node);
    t->in_flight = 1;
    t->cancelled = 0;
    out[n++] = t;
  }
  tv_mutex_release(&m->timer_mutex);
  return n;
}

struct qio_mgr* qio_mgr_create(void) {
  qio_mgr* m = static_cast<qio_mgr*>(calloc(1, sizeof(qio_mgr)));
  if (m == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = mgr_init(m);
  if (rc != 0) {
    free(m);
    errno = rc;
    return nullptr;
  }
  return m;
}

void qio_mgr_start(struct qio_mgr* m) { mgr_start(m); }

void qio_mgr_stop(struct qio_mgr* m) { mgr_stop(m); }

void qio_mgr_dispose(struct qio_mgr** pm) {
  if (pm == nullptr || *pm == nullptr) return;
  mgr_stop(*pm);
  mgr_fini(*pm);
  free(*pm);
  *pm = nullptr;
}

void qio_test_set_deadline_scale(uint32_t num, uint32_t den) {
  g_deadline_num = num ? num : 1;
  g_deadline_den = den ? den : 1;
}

uint64_t qio_deadline_ms(uint64_t ms) { return ms * g_deadline_num.load() / g_deadline_den.load(); }

void qio_test_set_call_hook(qio_test_call_hook_fn fn) { g_call_hook = fn; }

void qio_test_call_point(struct qio_sock* s, const char* point) {
  if (qio_test_call_hook_fn fn = g_call_hook.load()) fn(s, point);
}

}  // extern "C"
