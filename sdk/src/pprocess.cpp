/*
 * pprocess.cpp - checks of every received datagram before dispatch
 * (length, type, session-id byte, protection) and stamping and sealing of
 * every outgoing one.
 *
 * pprocess_in runs on the receive thread under the socket mutex,
 * pprocess_out on the send thread under the socket's io_mutex; the
 * session-id byte and security parameters they read are set under both.
 * Received bytes are the network's.
 */
#include "pprocess.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common.h"
#include "log.h"
#include "sock.h"

namespace {}  // namespace

extern "C" {

const char* quib_pkt_type_name(uint8_t t) {
  if (quib_pkt_is_data(t)) return quib_pkt_is_final(t) ? "data-final" : "data";
  if (quib_pkt_is_dtls(t)) return "dtls";
  switch (t) {
    case 'A': return "nop";
    case 'B': return "init";
    case 'C': return "init-ack";
    case 'D': return "cookie-echo";
    case 'E': return "cookie-ack";
    case 'F': return "close";
    case 'G': return "close-ack";
    case 'H': return "mtu-stop";
    case 'I': return "mtu-stop-ack";
    case 'J': return "bwm-stop";
    case 'K': return "bwm-stop-ack";
    case 'R': return "rex-req";
    case 'S': return "control";
    case 'a': return "mtu-probe";
    case 'b': return "bwm-probe";
    case 'c': return "mtu-probe-ack";
    default: return "unknown";
  }
}

int quib_pkt_min_len(uint8_t t) {
  if (quib_pkt_is_data(t)) return 12;
  if (quib_pkt_is_dtls(t)) return 0;
  // The header sizes of the datagram buffers are the minimum lengths.
  uint32_t hdr = cmn_dg_hdr_size(t);
  return hdr != 0 ? static_cast<int>(hdr) : -1;
}

void pprocess_init(quib_pp* pp, struct qio_sock* owner, quib_pp_counters* counters) {
  memset(pp, 0, sizeof *pp);
  pp->owner = owner;
  pp->counters = counters;
}

void pprocess_fini(quib_pp*) {}

int pprocess_setup_sec(quib_pp* pp, const char* uuid, quib_sec_params* params) {
  // Set again when the session starts while the send thread seals with it.
  __atomic_store_n(&pp->sec, params, __ATOMIC_RELEASE);
  uint8_t id = 0;
  for (int i = 0; uuid && i < 8 && uuid[i]; ++i) id ^= (uint8_t)uuid[i];
  __atomic_store_n(&pp->sessid, id, __ATOMIC_RELAXED);
  if (params && params->cipher != 0) {
    if (pp->owner) {
      qio_flag_set(pp->owner, QIO_F_ENCRYPTED);
      if (qio_flag_test(pp->owner, QIO_F_SERVER)) quib_sec_set_server(params);
    }
    // Nothing may leave in clear when a cipher was agreed.
    if (quib_sec_failed(params)) return EPROTONOSUPPORT;
  }
  return 0;
}

void pprocess_reject(quib_pp* pp, const struct cmn_dg* dg, const char* reason) {
  if (pp->counters) {
    if (strcmp(reason, "bad sessid") == 0)
      ++pp->counters->bad_sessid;
    else
      ++pp->counters->other;
  }
  uint64_t n = ++pp->rejects;
  if (!cmn_is_pow2(n)) return;
  uint32_t len = dg ? cmn_dg_len(dg) : 0;
  char type[48] = "";
  if (len >= 1) snprintf(type, sizeof type, " type=%s(0x%x)", quib_pkt_type_name(dg->start[0]), dg->start[0]);
  const char* prefix = pp->owner ? pp->owner->prefix : "";
  QIO_LOG(2, "%srecv len=%d DROPPED(%llu) %s%s", prefix, (int)len, (unsigned long long)n, reason, type);
}

int pprocess_in(quib_pp* pp, struct cmn_dg* dg) {
  uint32_t n = cmn_dg_len(dg);
  if (n < 2) {
    pprocess_reject(pp, dg, "runt");
    return EINVAL;
  }
  uint8_t t = dg->start[0];
  if (quib_pkt_is_dtls(t)) {
    dg->hdr = dg->start;
    dg->payload = dg->start;
    return 0;
  }
  int min = quib_pkt_min_len(t);
  if (min < 0) {
    pprocess_reject(pp, dg, "unrecognized");
    return EINVAL;
  }
  if (t != 'B') {
    if (pp->sessid != 0 && pp->sessid != dg->start[1]) {
      pprocess_reject(pp, dg, "bad sessid");
      return EINVAL;
    }
    if (pp->sec && quib_sec_decrypt(pp->sec, dg) != 0) {
      pprocess_reject(pp, dg, "decrypt error");
      return EINVAL;
    }
    n = cmn_dg_len(dg);
  }
  if (n < (uint32_t)min) {
    pprocess_reject(pp, dg, "runt");
    return EINVAL;
  }
  dg->hdr = dg->start;
  dg->payload = dg->start + min;
  return 0;
}

int pprocess_out(quib_pp* pp, struct cmn_dg* dg) {
  if (cmn_dg_len(dg) < 1) return 0;
  uint8_t t = dg->start[0];
  if (quib_pkt_is_data(t) && dg->claim_len != 0 && dg->claim_ptr != nullptr) {
    if (cmn_dg_put(dg, dg->claim_ptr, (uint32_t)dg->claim_len) != 0) return ENOBUFS;
  }
  if (quib_pkt_is_dtls(t)) return 0;
  const uint8_t sessid = __atomic_load_n(&pp->sessid, __ATOMIC_RELAXED);
  if (sessid != 0 && cmn_dg_len(dg) >= 2) dg->start[1] = sessid;
  if (t == 'B') return 0;
  quib_sec_params* sec = __atomic_load_n(&pp->sec, __ATOMIC_ACQUIRE);
  if (sec && sec->cipher != 0) {
    int rc = quib_sec_encrypt(sec, dg);
    if (rc != 0 && cmn_is_pow2(++pp->seal_errors))
      QIO_LOG(1, "%ssend len=%u DROPPED(%llu) seal error %d type=%s(0x%x)",
              pp->owner ? pp->owner->prefix : "", cmn_dg_len(dg), (unsigned long long)pp->seal_errors, rc,
              quib_pkt_type_name(t), t);
    return rc;
  }
  return 0;
}

}  // extern "C"
