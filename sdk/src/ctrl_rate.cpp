/*
 * ctrl_rate.cpp - rate negotiation over the control channel: an
 * application's request (option 6) or the peer's update is capped to the
 * administrative limits, locked fields are kept, and the two sides agree
 * through rate parameters updates and acks.
 *
 * Runs under the socket mutex (from qio_setsockopt or the control parser).
 * The peer's requests are outside input: they never pass the local caps or
 * locks.
 */
#include "ctrl.h"

#include <cinttypes>
#include <cstdio>

#include "log.h"
#include "sock.h"

namespace {

// Carries a rate agreement through the numbered states in neg_state. A local request enters at
// ctrl_set_rate, which writes it into the rx and tx params, sets state 1 and has ctrl_rate_neg cap
// it and send an update. A peer's proposal is handled in state 3, where ctrl_rate_bound_peer
// restores locked fields and applies the caps before the result is answered and adopted. A request
// made during a negotiation waits in saved_req and is issued once state 7 closes the round.
constexpr uint32_t kSecond = 1000000;

// Next own sequence: odd for a client, even for a server, always growing.
uint32_t next_seq(const quib_ctrl* c) {
  // Each side moves to the next number of its own parity, so the two never pick the same one: from
  // 0 a client goes to 1, 3, 5 and a server to 2, 4, 6.
  const bool server = qio_flag_test(c->s, QIO_F_SERVER);
  const bool odd = c->own_seq & 1;
  if (server) return c->own_seq + (odd ? 1 : 2);
  return c->own_seq + (odd ? 2 : 1);
}

// Returns a string literal, so two results can stand in one log call, as log_params does.
const char* pname(const quib_flow_params& p) {
  return ctrl_policy_name(ctrl_policy_code(p.policy, p.priority));
}

// Writes only the fields whose flag is set: 1 policy and priority, 2 target, 4 min. With flags 6,
// target 5000000 and min 1000000 the text is "target=5000000 min=1000000 ". min_fmt is used as a
// printf format and must take exactly one unsigned long long.
void req_text(const quib_rate_req& r, char* buf, size_t size, const char* min_fmt) {
  char t[40] = "", m[40] = "", p[48] = "";
  if (r.flags & 2) snprintf(t, sizeof t, "target=%llu ", static_cast<unsigned long long>(r.target));
  if (r.flags & 4) snprintf(m, sizeof m, min_fmt, static_cast<unsigned long long>(r.min));
  if (r.flags & 1) snprintf(p, sizeof p, "policy=%d priority=%u", static_cast<int>(r.policy), r.priority);
  snprintf(buf, size, "%s%s%s", t, m, p);
}

// Each pair in the line is rx first, then tx.
void log_params(quib_ctrl* c, const char* what) {
  const quib_flow_params &rx = c->rx->params, &tx = c->tx->params;
  QIO_LOG(3, "%s%s,  target %llu/%llu min %llu/%llu transfer_policy %s/%s", c->s->prefix, what,
          static_cast<unsigned long long>(rx.target), static_cast<unsigned long long>(tx.target),
          static_cast<unsigned long long>(rx.min), static_cast<unsigned long long>(tx.min), pname(rx),
          pname(tx));
}

void cap_both(quib_ctrl* c) {
  _ctrl_rate_neg_flow(c->s->prefix, "rx", &c->rx->params, &c->rx->caps);
  _ctrl_rate_neg_flow(c->s->prefix, "tx", &c->tx->params, &c->tx->caps);
}

void send_update(quib_ctrl* c) {
  ctrl_rateparams_update_set_period(c, kSecond);
  ctrl_rateparams_update_sched_immed(c, 1);
}

}  // namespace

extern "C" {

// Folds policy and priority into the one code that limits are compared by. Priority counts only
// for the adaptive policy: 1 gives high, any other value gives fair.
uint32_t ctrl_policy_code(uint8_t policy, uint32_t priority) {
  switch (policy) {
    case RC_POLICY_FIXED: return QIO_EFF_FIXED;
    case RC_POLICY_LOW: return QIO_EFF_LOW;
    case RC_POLICY_ADAPTIVE: return priority == 1 ? QIO_EFF_HIGH : QIO_EFF_FAIR;
    default: QIO_LOG(1, "Unknown policy %d", static_cast<int>(policy)); return policy;
  }
}

const char* ctrl_policy_name(uint32_t code) {
  switch (code) {
    case QIO_EFF_FIXED: return "fixed";
    case QIO_EFF_HIGH: return "high";
    case QIO_EFF_FAIR: return "fair";
    case QIO_EFF_LOW: return "low";
    default: QIO_LOG(1, "Unknown transfer policy %d", static_cast<int>(code)); return "unknown";
  }
}

// Brings one direction within its caps, changing p in place. It also runs on the application's own
// request, in state 1.
void _ctrl_rate_neg_flow(const char* prefix, const char* dir, quib_flow_params* p,
                         const quib_flow_params* cap) {
  if (p->target > cap->target) {
    QIO_LOG(3, "%sTarget %s rate requested by peer: %llu, cap to administrative limit: %llu", prefix, dir,
            static_cast<unsigned long long>(p->target), static_cast<unsigned long long>(cap->target));
    p->target = cap->target;
  }
  if (p->min > cap->min) {
    QIO_LOG(3, "%sMinimum %s rate requested by peer: %llu, cap to administrative limit: %llu", prefix, dir,
            static_cast<unsigned long long>(p->min), static_cast<unsigned long long>(cap->min));
    p->min = cap->min;
  }
  // Must follow both caps, since it keeps target at or above min using the capped min. With target
  // 5M, min 8M and a min cap of 6M, min drops to 6M and target then rises to 6M.
  if (p->target < p->min) {
    QIO_LOG(4, "%sTarget %s rate %llu is less than min rate %llu", prefix, dir,
            static_cast<unsigned long long>(p->target), static_cast<unsigned long long>(p->min));
    p->target = p->min;
  }
  const uint32_t have = ctrl_policy_code(p->policy, p->priority);
  // An unset policy cap stands for fixed, a limit for which the switch below changes nothing.
  const uint32_t limit =
      cap->policy == RC_POLICY_UNSET ? QIO_EFF_FIXED : ctrl_policy_code(cap->policy, cap->priority);
  // A smaller code is treated as the more demanding policy, so only a request below the limit is
  // moved to it.
  if (have < limit) {
    const char* old = ctrl_policy_name(have);
    switch (limit) {
      case QIO_EFF_LOW:
        p->policy = RC_POLICY_LOW;
        // Priority 1 is what turns adaptive into high, so it is not left behind under a low cap.
        if (p->priority == 1) p->priority = 2;
        break;
      case QIO_EFF_FAIR:
        p->policy = RC_POLICY_ADAPTIVE;
        p->priority = 2;
        break;
      case QIO_EFF_HIGH:
        p->policy = RC_POLICY_ADAPTIVE;
        p->priority = 1;
        break;
      default: break;
    }
    QIO_LOG(3, "%sTransfer %s policy requested by peer: %s, cap to administrative limit: %s", prefix, dir,
            old, ctrl_policy_name(limit));
  }
}

// The lock flags are read from prev, the params before the change, and not from p, which holds the
// requested values. A null prev means there is nothing to keep.
void _ctrl_rate_neg_lock(const char* prefix, quib_flow_params* p, const quib_flow_params* prev) {
  if (!prev) return;
  // Policy and priority are locked as a pair, because together they make one effective policy.
  if (prev->policy_lock && (p->policy != prev->policy || p->priority != prev->priority)) {
    QIO_LOG(3, "%sRate policy locked, reject change request policy %s", prefix,
            ctrl_policy_name(ctrl_policy_code(p->policy, p->priority)));
    p->policy = prev->policy;
    p->priority = prev->priority;
  }
  if (prev->target_lock && p->target != prev->target) {
    QIO_LOG(3, "%sTarget rate locked, reject change request %lluKbps", prefix,
            static_cast<unsigned long long>(p->target / 1000));
    p->target = prev->target;
  }
  if (prev->min_lock && p->min != prev->min) {
    QIO_LOG(3, "%sMinimum rate locked, reject change request %lluKbps", prefix,
            static_cast<unsigned long long>(p->min / 1000));
    p->min = prev->min;
  }
  // Restoring one locked field can leave target below min, so the unlocked one gives way, target
  // first. With target locked at 5M and a requested min of 8M, min becomes 5M. With both locked,
  // the previous pair stands.
  if (p->target < p->min) {
    if (!prev->target_lock)
      p->target = p->min;
    else if (!prev->min_lock)
      p->min = p->target;
  }
}

// Returns 0 both when the request is started and when it is only saved for later.
int ctrl_set_rate(quib_ctrl* c, const quib_rate_req* req) {
  const char* pfx = c->s->prefix;
  QIO_LOG(3, "%sQUIB session set rate parameters", pfx);
  if (c->neg_state >= 1 && c->neg_state <= 7) {
    // The whole request is replaced, not merged: a second one saved in the same negotiation drops
    // the fields of the first.
    c->saved_req = *req;
    char text[160];
    req_text(*req, text, sizeof text, "min=%llu ");
    QIO_LOG(5, "%squib_session_set_rate_params: under negotiation, state %d", pfx,
            static_cast<int>(c->neg_state));
    QIO_LOG(5, "%s     save new rate request: %s", pfx, text);
    return 0;
  }
  quib_flow_params &rx = c->rx->params, &tx = c->tx->params;
  // A field that was not requested wins over the one that was: a lone target is raised to the
  // current min, and a lone min is lowered to the current target. When both are given they are
  // stored as they come, and the capping in state 1 settles a target below min.
  if (req->flags & 2) {
    rx.target = tx.target = req->target;
    if (req->flags & 4) {
      QIO_LOG(3, "%sRequested new target %llu/%llu", pfx, (unsigned long long)rx.target,
              (unsigned long long)tx.target);
      rx.min = tx.min = req->min;
      QIO_LOG(3, "%sRequested new min %llu/%llu", pfx, (unsigned long long)rx.min,
              (unsigned long long)tx.min);
    } else {
      if (rx.target < rx.min) rx.target = rx.min;
      if (tx.target < tx.min) tx.target = tx.min;
      QIO_LOG(3, "%sRequested new target %llu/%llu", pfx, (unsigned long long)rx.target,
              (unsigned long long)tx.target);
    }
  } else if (req->flags & 4) {
    rx.min = tx.min = req->min;
    if (rx.min > rx.target) rx.min = rx.target;
    if (tx.min > tx.target) tx.min = tx.target;
    QIO_LOG(3, "%sRequested new min %llu/%llu", pfx, (unsigned long long)rx.min, (unsigned long long)tx.min);
  }
  if (req->flags & 1) {
    // Compared before the assignments below overwrite the old policies. A change of priority alone
    // does not count.
    const bool changed = req->policy != rx.policy || req->policy != tx.policy;
    rx.policy = tx.policy = static_cast<uint8_t>(req->policy);
    rx.priority = tx.priority = req->priority;
    if (changed) ctrl_set_policy(c, rx.policy != RC_POLICY_FIXED, req->policy != RC_POLICY_FIXED);
    QIO_LOG(3, "%sRequested new transfer policy %s/%s", pfx, pname(rx), pname(tx));
  }
  c->requests++;
  c->neg_state = 1;
  // State 1 does not read the previous params, so null is passed for both.
  ctrl_rate_neg(c, nullptr, nullptr);
  return 0;
}

// Locks come first and caps last, so even a restored locked value ends within the administrative
// limits.
void ctrl_rate_bound_peer(quib_ctrl* c, const quib_flow_params* prev_rx, const quib_flow_params* prev_tx) {
  _ctrl_rate_neg_lock(c->s->prefix, &c->tx->params, prev_tx);
  _ctrl_rate_neg_lock(c->s->prefix, &c->rx->params, prev_rx);
  cap_both(c);
}

// One call makes one step. State 1 ends in 2, while 3 and 6 run through 7 back to 0 within the
// call; 2, 4 and 5 are left as they are, and any other state becomes 0. The previous params matter
// only in state 3.
void ctrl_rate_neg(quib_ctrl* c, const quib_flow_params* prev_rx, const quib_flow_params* prev_tx) {
  const char* pfx = c->s->prefix;
  bool changed = false;
  quib_flow_params &rx = c->rx->params, &tx = c->tx->params;
  switch (c->neg_state) {
    case 1:
      cap_both(c);
      c->phase = 2;
      c->neg_state = 2;
      c->own_seq = next_seq(c);
      send_update(c);
      break;
    case 3:
      ctrl_rate_bound_peer(c, prev_rx, prev_tx);
      c->neg_state = 4;
      c->own_seq = next_seq(c);
      c->phase = 5;
      // The update is sent in state 5; states 6 and 7 then follow at once, without a further call.
      c->neg_state = 5;
      send_update(c);
      c->neg_state = 6;
      QIO_LOG(5, "%sCallback QUIB_NOTIFY_RATE (neg_state %d) rate %llu/%llu", pfx, 6,
              (unsigned long long)rx.target, (unsigned long long)tx.target);
      c->neg_state = 7;
      c->negotiated++;
      log_params(c, "Peer requested rate params adopted");
      changed = true;
      break;
    case 6:
      QIO_LOG(5, "%sCallback QUIB_NOTIFY_RATE (neg_state %d) rate %llu/%llu", pfx, 6,
              (unsigned long long)rx.target, (unsigned long long)tx.target);
      c->neg_state = 7;
      c->phase = 0;
      c->negotiated++;
      log_params(c, "Negotiated rate params");
      changed = true;
      break;
    case 2:
    case 4:
    case 5: break;
    default: c->neg_state = 0; break;
  }
  if (c->neg_state == 7) {
    // Must be 0 before the saved request is issued, because ctrl_set_rate would merely save it
    // again in states 1 to 7.
    c->neg_state = 0;
    if (c->saved_req.flags) {
      // Copied before the flags are cleared, as clearing them in the original would empty the
      // request being passed on. The nested call leaves neg_state at 2, which is what the log line
      // below then shows.
      quib_rate_req r = c->saved_req;
      c->saved_req.flags = 0;
      char text[160];
      req_text(r, text, sizeof text, "min=%llu  ");
      QIO_LOG(5, "%sIssue saved rate request, %s", pfx, text);
      ctrl_set_rate(c, &r);
    }
    QIO_LOG(5, "%sMoved neg_state to %d (phaseno %d) rp_changed %d", pfx, static_cast<int>(c->neg_state),
            static_cast<int>(c->phase), changed ? 1 : 0);
  }
  // Calls that adopted rates stop here. State 1 goes on, so a local request with a fixed policy
  // runs at its capped target without waiting for the peer's answer.
  if (changed) return;
  // Idle: nothing negotiated changed the rates; fixed directions run at
  // their targets.
  rx_calc_rex_poll_int(c->rx);
  if (rx.policy == RC_POLICY_FIXED) c->rx->rate = rx.target;
  if (tx.policy == RC_POLICY_FIXED) tx_set_rate(c->tx, tx.target);
}

}  // extern "C"
