/*
 * mgr.cpp - the manager's two threads, its timer wheel, socket lists,
 * references and outbound queue.
 *
 * Send thread: keeps the cycle clock, runs due protocol timers under their
 * socket's mutex, sends the outbound queue, sweeps closed sockets towards
 * disposal. Receive thread: polls the active sockets' UDP descriptors (poll,
 * not select: descriptors pass 1024), reads bounded batches, routes a
 * listener's datagrams to the child of their source, checks them and hands
 * them to dispatch under the target's mutex, and disposes of sockets.
 * Datagrams read here are the network's; pprocess_in checks them first.
 */
#include "mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "log.h"
#include "platform.h"
#include "pprocess.h"
#include "quibio_pkt_handler.h"
#include "sock.h"
#include "tv_errno.h"
#include "tv_time.h"

namespace {

constexpr int kRecvPollMs = 50;
constexpr int kSweepCountdown = 20;

std::atomic<uint32_t> g_deadline_num{1};
std::atomic<uint32_t> g_deadline_den{1};

qio_timer* timer_of(tv_timer* n) {
  return reinterpret_cast<qio_timer*>(reinterpret_cast<char*>(n) - offsetof(qio_timer, node));
}

uint8_t ld8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void st8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void refresh_clock(qio_mgr* m) {
  struct timeval tv;
  tv_time_gettimeofday(&tv, nullptr);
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

void list_move(qio_mgr* m, qio_sock* s, qio_link* head, uint8_t which) {
  if (s->on_list == QIO_LIST_ACTIVE) --m->active_count;
  qio_link_remove(&s->mgr_link);
  qio_link_append(head, &s->mgr_link);
  s->on_list = which;
  if (which == QIO_LIST_ACTIVE) ++m->active_count;
}

// Caller holds the list mutex.
void dispose_locked(qio_mgr* m, qio_sock* s) {
  if (s->on_list == QIO_LIST_ACTIVE) --m->active_count;
  qio_link_remove(&s->mgr_link);
  s->on_list = QIO_LIST_NONE;
  qio_dispose(&s);
}

// Marks a datagram sealed once, so a datagram sent again after EAGAIN is
// not sealed twice.
constexpr uint32_t kDgSealed = 0x80000000u;

// Sends one queued datagram of socket s (send thread): 0 when it is gone
// (sent, or dropped by the loss simulation or an error), EAGAIN when the
// UDP socket is full and the datagram must stay queued.
int send_one(qio_sock* s, cmn_dg* dg) {
  if (!(dg->flags & kDgSealed)) {
    uint32_t loss = opts_tx_loss(&s->opts);
    if (loss != 0 && draw_1000() <= 10 * loss) {
      cmn_dg_free(dg);
      return 0;
    }
    if (pprocess_out(&s->pp, dg) != 0) {
      cmn_dg_free(dg);
      return 0;
    }
    dg->flags |= kDgSealed;
  }
  const struct sockaddr_storage* to = nullptr;
  if (s->dg.flags & DG_F_CHILD) {
    to = &s->dest;
  } else if (s->dg.flags & DG_F_CONNECTED) {
    to = nullptr;
  } else if (dg->addr.ss_family != 0) {
    to = &dg->addr;
  } else if (s->dest.ss_family != 0) {
    // Before the endpoint has a fixed peer, unaddressed datagrams go to
    // the address the socket connects to.
    to = &s->dest;
  }
  socklen_t tl = to ? tv_sockaddr_family_len(to->ss_family) : 0;
  ssize_t n;
  do {
    n = sendto(s->dg.fd, dg->start, cmn_dg_len(dg), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(to), tl);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return EAGAIN;
  // Other errors (EMSGSIZE for a probe above the path, ECONNREFUSED) are
  // losses the protocol recovers from.
  cmn_dg_free(dg);
  return 0;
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
    uint64_t now = mgr_tick(m);
    for (;;) {
      tv_mutex_acquire(&m->timer_mutex);
      tv_timer* n = tv_timers_expire(&m->timers, now);
      tv_mutex_release(&m->timer_mutex);
      if (n == nullptr) break;
      qio_timer* t = timer_of(n);
      qio_sock* s = t->owner;
      tv_mutex_acquire(&s->mutex);
      if (!qio_flag_test(s, QIO_F_ENDED) && t->cb) t->cb(t->arg, &replies, t);
      qio_note_end(s);
      tv_mutex_release(&s->mutex);
      mgr_queue_replies(m, &replies);
      mgr_unref(m, s);
    }
    for (;;) {
      tv_mutex_acquire(&m->ref_mutex);
      cmn_dg* dg = cmn_dg_list_pop(&m->outbound);
      tv_mutex_release(&m->ref_mutex);
      if (dg == nullptr) break;
      qio_sock* s = static_cast<qio_sock*>(dg->owner);
      if (send_one(s, dg) == EAGAIN) {
        // The socket buffer is full: the datagram goes back to the
        // head of the queue (keeping its reference) and this cycle's
        // sending ends; nothing is dropped as lost.
        tv_mutex_acquire(&m->ref_mutex);
        cmn_dg_link* head = &m->outbound.head;
        dg->link.next = head->next;
        dg->link.prev = head;
        head->next->prev = &dg->link;
        head->next = &dg->link;
        tv_mutex_release(&m->ref_mutex);
        break;
      }
      mgr_unref(m, s);
    }

    refresh_clock(m);
    now = mgr_tick(m);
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
    if (sleep_ms > 0) {
      // Queued datagrams and timers due now cut the sleep short, so a
      // reply leaves as soon as dispatch has built it.
      tv_mutex_acquire(&m->send_mutex);
      if (!m->send_kicked) tv_cond_timedwait_ms(&m->send_cond, sleep_ms);
      m->send_kicked = 0;
      tv_mutex_release(&m->send_mutex);
    }
    if (countdown > 0) {
      --countdown;
    } else {
      sweep(m);
      countdown = kSweepCountdown;
    }

    if (ld8(&m->stop)) {
      tv_mutex_acquire(&m->list_mutex);
      // The receive thread may still hold sockets from its last poll
      // set: dispose of the rest only once it has ended.
      bool idle = m->active_count == 0 && qio_link_empty(&m->inactive) && !ld8(&m->recv_running);
      if (idle) {
        for (qio_link* l = m->dispose.next; l != &m->dispose;) {
          qio_link* next = l->next;
          qio_sock* s = qio_sock_of_mgr_link(l);
          if (refs_of(m, s) == 0) dispose_locked(m, s);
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

// Receives up to limit datagrams on socket s and dispatches them.
void recv_batch(qio_mgr* m, qio_sock* s, uint32_t limit) {
  cmn_dg_list replies;
  cmn_dg_list_init(&replies);
  qio_sock* last_child = nullptr;
  struct sockaddr_storage last_src;
  bool have_last = false;
  for (uint32_t i = 0; i < limit; ++i) {
    cmn_dg* dg = cmn_dg_alloc(s, 0, 0);
    int err = dg ? dg_recv(&s->dg, dg, 0) : ENOMEM;
    if (err == 0 && s->children) {
      qio_sock* child;
      if (have_last && tv_sockaddr_cmp(&last_src, &dg->addr) == 0) {
        child = last_child;
      } else {
        child = qio_get_child(s->children, &dg->addr);
        memcpy(&last_src, &dg->addr, sizeof last_src);
        last_child = child;
        have_last = true;
      }
      if (child) dg->owner = child;
    }
    qio_sock* target = dg ? static_cast<qio_sock*>(dg->owner) : s;
    if (err == 0 && pprocess_in(&target->pp, dg) != 0) err = EINVAL;
    if (err != 0) {
      if (!s->children && (s->io.flags & QIO_IO_F_INUSE) && s->io.rx_batch) s->io.rx_batch(&s->io);
      cmn_dg_free(dg);
      break;
    }
    while (target != nullptr) {
      tv_mutex_acquire(&target->mutex);
      uint32_t loss = opts_rx_loss(&target->opts);
      qio_sock* next = nullptr;
      if (qio_flag_test(target, QIO_F_ENDED) || (loss != 0 && draw_1000() <= 10 * loss)) {
        cmn_dg_free(dg);
      } else {
        next = qio_handle_pkt(target, &replies, dg);
      }
      qio_note_end(target);
      tv_mutex_release(&target->mutex);
      mgr_queue_replies(m, &replies);
      if (next) {
        // Later datagrams of this peer in the batch go to the child.
        last_child = next;
        memcpy(&last_src, &dg->addr, sizeof last_src);
        have_last = true;
      }
      target = next;
    }
  }
}

void* recv_thr(void* arg) {
  qio_mgr* m = static_cast<qio_mgr*>(arg);
  tv_mutex_acquire(&m->recv_mutex);
  st8(&m->recv_running, 1);
  st8(&m->recv_started, 1);
  tv_cond_signal_all(&m->recv_cond);
  tv_mutex_release(&m->recv_mutex);

  std::vector<qio_sock*> socks;
  std::vector<struct pollfd> fds;
  socks.reserve(64);
  fds.reserve(65);
  for (;;) {
    socks.clear();
    fds.clear();
    fds.push_back({m->wake_fd[0], POLLIN, 0});
    tv_mutex_acquire(&m->list_mutex);
    for (qio_link* l = m->dispose.next; l != &m->dispose;) {
      qio_link* next = l->next;
      qio_sock* s = qio_sock_of_mgr_link(l);
      if (refs_of(m, s) == 0) dispose_locked(m, s);
      l = next;
    }
    for (qio_link* l = m->active.next; l != &m->active;) {
      qio_link* next = l->next;
      qio_sock* s = qio_sock_of_mgr_link(l);
      if (qio_can_dispose(s)) {
        dispose_locked(m, s);
      } else if (s->dg.fd >= 0) {
        socks.push_back(s);
        fds.push_back({s->dg.fd, POLLIN, 0});
      }
      l = next;
    }
    tv_mutex_release(&m->list_mutex);

    int r = poll(fds.data(), fds.size(), kRecvPollMs);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      QIO_LOG(1, "select %s(%d)", tv_errno2str(e), e);
    }
    if (r > 0) {
      if (fds[0].revents) {
        char buf[64];
        while (read(m->wake_fd[0], buf, sizeof buf) > 0) {
        }
        --r;
      }
      uint32_t limit = socks.size() == 1 ? m->batch_one : m->batch_many;
      if (r >= 2) limit = m->batch_busy;
      for (size_t i = 0; i < socks.size() && r > 0; ++i) {
        if (fds[i + 1].revents == 0) continue;
        recv_batch(m, socks[i], limit);
      }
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

void mgr_wake_recv(qio_mgr* m) {
  char c = 1;
  ssize_t r = write(m->wake_fd[1], &c, 1);
  (void)r;  // a full pipe already wakes the thread
}

void mgr_kick_send(qio_mgr* m) {
  tv_mutex_acquire(&m->send_mutex);
  m->send_kicked = 1;
  tv_cond_signal(&m->send_cond);
  tv_mutex_release(&m->send_mutex);
}

void mgr_add_active(qio_mgr* m, struct qio_sock* s) {
  tv_mutex_acquire(&m->list_mutex);
  list_move(m, s, &m->active, QIO_LIST_ACTIVE);
  tv_mutex_release(&m->list_mutex);
  mgr_wake_recv(m);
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
  if (pipe2(m->wake_fd, O_NONBLOCK | O_CLOEXEC) != 0) {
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
  tv_mutex_acquire(&m->send_mutex);
  st8(&m->stop, 1);
  tv_cond_signal_all(&m->send_cond);
  while (ld8(&m->send_running)) tv_cond_timedwait_ms(&m->send_cond, 100);
  tv_mutex_release(&m->send_mutex);
  mgr_wake_recv(m);
  tv_mutex_acquire(&m->recv_mutex);
  while (ld8(&m->recv_running)) tv_cond_timedwait_ms(&m->recv_cond, 100);
  tv_mutex_release(&m->recv_mutex);
  if (ld8(&m->send_started)) tv_thread_join(m->send_thread);
  if (ld8(&m->recv_started)) tv_thread_join(m->recv_thread);
  st8(&m->send_started, 0);
  st8(&m->recv_started, 0);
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
  for (int& fd : m->wake_fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  opts_fini(&m->defaults);
}

void qio_test_set_deadline_scale(uint32_t num, uint32_t den) {
  g_deadline_num = num ? num : 1;
  g_deadline_den = den ? den : 1;
}

uint64_t qio_deadline_ms(uint64_t ms) { return ms * g_deadline_num.load() / g_deadline_den.load(); }

}  // extern "C"
