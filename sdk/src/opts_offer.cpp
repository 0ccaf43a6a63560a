/*
 * opts_offer.cpp - the client's proposal and the server's offer: building
 * both records, resolving each direction's rate settings with the
 * administrative caps, and applying a peer's record to the store.
 *
 * Runs under the owning socket's mutex. A peer's record is checked when it
 * is applied: a session UUID that does not parse, or a cipher without a key
 * of its length, refuses the whole record.
 */
#include "opts.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "session_log.h"
#include "tv_basics.h"
#include "tv_errno.h"
#include "tv_uuid.h"

namespace {

// Turns a socket's options, its configuration and the peer's record into the rates a session uses,
// and packs them into tagged records. opts_proposal and opts_offer build through the write_
// helpers, which ask resolve for the wanted rates and caps for the limits of each direction.
// opts_apply_record goes the other way: it parses received bytes, checks them and stores them in
// the proposal or offer slot, from which resolve reads afterwards. Bits in nego_flags mark a slot
// as filled, so a built record is handed out again unchanged.
constexpr uint64_t kAllOnes = ~0ULL;
constexpr const char* kVersion = "1.0.0.434";
constexpr uint32_t kDataVer = 0x00040000;

// The tags of one direction block, as the writer names its directions.
struct dir_tags {
  // k_tx and k_rx fill these by position and the fields share one type, so a new order here
  // without the same change in both tables still compiles but sends values under the wrong tags.
  uint32_t policy, target, tperc, min, mperc, tcp_fair, qweight, aggressive, priority, module, predictor, tqm,
      cap_policy, cap_priority, cap_target, cap_min;
};

constexpr dir_tags k_tx = {
    SESS_TX_RATE_POLICY,    SESS_TX_RATE_TARGET,      SESS_TX_RATE_TPERC,     SESS_TX_RATE_MIN,
    SESS_TX_RATE_MPERC,     SESS_TX_RATE_TCP_FAIR,    SESS_TX_RATE_QWEIGHT,   SESS_TX_RATE_AGGRESSIVE,
    SESS_TX_RATE_PRIORITY,  SESS_TX_NET_RC_MODULE,    SESS_TX_PREDICTOR,      SESS_TX_TARGET_QUEUE_MODE,
    SESS_TX_RATECAP_POLICY, SESS_TX_RATECAP_PRIORITY, SESS_TX_RATECAP_TARGET, SESS_TX_RATECAP_MIN};
constexpr dir_tags k_rx = {
    SESS_RX_RATE_POLICY,    SESS_RX_RATE_TARGET,      SESS_RX_RATE_TPERC,     SESS_RX_RATE_MIN,
    SESS_RX_RATE_MPERC,     SESS_RX_RATE_TCP_FAIR,    SESS_RX_RATE_QWEIGHT,   SESS_RX_RATE_AGGRESSIVE,
    SESS_RX_RATE_PRIORITY,  SESS_RX_NET_RC_MODULE,    SESS_RX_PREDICTOR,      SESS_RX_TARGET_QUEUE_MODE,
    SESS_RX_RATECAP_POLICY, SESS_RX_RATECAP_PRIORITY, SESS_RX_RATECAP_TARGET, SESS_RX_RATECAP_MIN};

bool isset(const quib_opts* o, int id) { return opts_isset(o, id) != 0; }

// The peer names directions from its own side: our sending direction is
// its receiving one.
const dir_tags& peer_tags(bool tx) { return tx ? k_rx : k_tx; }

// A client whose target option is locked holds it as a ceiling on both
// directions: the offer and the peer's later updates may lower the rate,
// never raise it (without a lock nothing caps a client). All ones: none.
uint64_t client_ceiling(const quib_opts* o) {
  // The ceiling needs a target that was set, a lock option that was set and a nonzero lock value;
  // setting the lock to 0 leaves the client without a ceiling.
  if (!isset(o, QIO_OPT_RATE_TARGET) || !isset(o, QIO_OPT_RATE_TARGET_LOCK) || !o->rate.target_lock)
    return kAllOnes;
  return o->rate.target;
}

quib_flow_params* caps(quib_flow_params* out, quib_opts* o, bool tx);

// The server starts from its stored rates, lays the configuration over them and admits some wishes
// from the client's proposal. The client starts from zeros and follows the server's offer where
// there is one. Without a peer record both use the option, then the configuration or a constant.
quib_flow_params* resolve(quib_flow_params* out, quib_opts* o, bool tx) {
  const quibio_rate_conf& b = tx ? o->conf.tx : o->conf.rx;
  // For our sending direction this picks the receive tags: SESS_RX_RATE_TARGET in the client's
  // proposal sets the rate at which the server sends.
  const dir_tags& pt = peer_tags(tx);
  quib_flow_params p;
  if (opts_is_server(o)) {
    quib_tlv* prop = o->proposal;
    p = o->rate;
    p.policy_lock = b.rate_policy_lock;
    p.priority_lock = b.rate_priority_lock;
    p.min_lock = b.rate_min_lock;
    p.target_lock = b.rate_target_lock;
    p.tcp_fair = b.rate_tcp_fair;
    p.rc_module = b.rc_module;
    // Kept in thousandths, so 0.5 becomes 500; cac_flow_cap divides by 1000 again for its log
    // line.
    p.aggressiveness = static_cast<uint32_t>(b.rate_aggressiveness * 1000);
    p.rtt_predictor = isset(o, QIO_OPT_RATE_RTT_PREDICTOR) ? o->rate.rtt_predictor : b.rtt_predictor;
    p.target_queue_mode = b.target_queue_mode;
    // For predictor and queue mode the client's value fills in only where the server's is 0; a
    // nonzero local value wins.
    if (prop && p.rtt_predictor == 0) quib_tlv_read_8_(prop, pt.predictor, &p.rtt_predictor);
    if (prop && p.target_queue_mode == 0) quib_tlv_read_8_(prop, pt.tqm, &p.target_queue_mode);
    // Unlike the predictor, a target in the client's proposal beats the server's own option and
    // configuration. opts_proposal leaves the entry out when the client set no target, and all
    // ones also means no wish, so both cases end in the server's value.
    uint64_t want = 0;
    if (prop && quib_tlv_read_64_(prop, pt.target, &want) == 0 && want != kAllOnes)
      p.target = want;
    else
      p.target = isset(o, QIO_OPT_RATE_TARGET) ? o->rate.target : b.rate_target;
    // Bounded before the minimum is fitted under the target: with a cap of 100, a proposed 300
    // becomes 100, and a minimum of 150 then drops to 100 as well.
    if (p.target > b.rate_target_cap) p.target = b.rate_target_cap;
    p.min = isset(o, QIO_OPT_RATE_MIN) ? o->rate.min : b.rate_min;
    if (!isset(o, QIO_OPT_RATE_POLICY)) policy_expand(b.rate_policy, &p.policy, &p.priority);
    // Module 4 gets predictor 3 even when the option was explicitly 0. With other modules an
    // explicit 0 stays, and an unset option turns into 1.
    if (p.rc_module == 4 && p.rtt_predictor == 0)
      p.rtt_predictor = 3;
    else if (!isset(o, QIO_OPT_RATE_RTT_PREDICTOR) && p.rtt_predictor == 0)
      p.rtt_predictor = 1;
    if (!isset(o, QIO_OPT_RATE_TARGET_QUEUE) && p.target_queue_mode == 0) p.target_queue_mode = 1;
    if (p.priority == 0) p.priority = 2;
    if (p.min > p.target) p.min = p.target;
    if (tx) {
      quib_flow_params caps;
      opts_tx_rate_caps(&caps, o);
      cac_flow_cap(QIO_PFX(o->prefix), "tx", &caps, &p);
    }
  } else {
    quib_tlv* offer = o->offer;
    memset(&p, 0, sizeof p);
    uint64_t want = 0;
    // opts_offer writes the target whether or not the server set one, so the server's figure
    // normally replaces the client's own option; the ceiling below can still lower it.
    if (offer && quib_tlv_read_64_(offer, pt.target, &want) == 0 && want != kAllOnes)
      p.target = want;
    else
      p.target = isset(o, QIO_OPT_RATE_TARGET) ? o->rate.target : b.rate_target;
    if (isset(o, QIO_OPT_RATE_POLICY)) {
      p.policy = o->rate.policy;
      p.priority = o->rate.priority;
    } else {
      p.policy = RC_POLICY_ADAPTIVE;
      p.priority = 2;
    }
    p.min = isset(o, QIO_OPT_RATE_MIN) ? o->rate.min : 0;
    if (offer) {
      if (quib_tlv_read_8_(offer, pt.predictor, &p.rtt_predictor) != 0) p.rtt_predictor = 0;
      if (quib_tlv_read_8_(offer, pt.tqm, &p.target_queue_mode) != 0) p.target_queue_mode = 1;
    } else {
      p.rtt_predictor = isset(o, QIO_OPT_RATE_RTT_PREDICTOR) ? o->rate.rtt_predictor : b.rtt_predictor;
      p.target_queue_mode =
          isset(o, QIO_OPT_RATE_TARGET_QUEUE) ? o->rate.target_queue_mode : b.target_queue_mode;
    }
    p.rc_module = o->conf.rx.rc_module;
    if (p.rc_module == 4 && p.rtt_predictor == 0) p.rtt_predictor = 3;
    if (p.min > p.target) p.min = p.target;
    // Example: the offer says target 100 and minimum 80, and the locked target is 50. The ceiling
    // carries 50 for both, so both come down to 50; with a limit on the target alone, cac_flow_cap
    // would raise it back to the minimum of 80.
    if (client_ceiling(o) != kAllOnes) {
      quib_flow_params ceiling;
      caps(&ceiling, o, tx);
      cac_flow_cap(QIO_PFX(o->prefix), tx ? "tx" : "rx", &ceiling, &p);
    }
  }
  *out = p;
  return out;
}

// For target, minimum and aggressiveness a zero in the result means no limit to cac_flow_cap. A
// client without a ceiling gets all ones, which no rate can exceed.
quib_flow_params* caps(quib_flow_params* out, quib_opts* o, bool tx) {
  memset(out, 0, sizeof *out);
  if (!opts_is_server(o)) {
    out->target = client_ceiling(o);
    out->min = out->target;
    return out;
  }
  const quibio_rate_conf& b = tx ? o->conf.tx : o->conf.rx;
  out->target = b.rate_target_cap;
  // Held to the target cap because cac_flow_cap ends by lifting the target to the minimum: a
  // target cap of 100 with a minimum cap of 150 gives 100 for both.
  out->min = b.rate_min_cap < b.rate_target_cap ? b.rate_min_cap : b.rate_target_cap;
  switch (b.rate_policy_cap) {
    case 0: break;
    case QIO_EFF_HIGH:
      out->policy = RC_POLICY_ADAPTIVE;
      out->priority = 1;
      break;
    case QIO_EFF_FAIR:
      out->policy = RC_POLICY_ADAPTIVE;
      out->priority = 2;
      break;
    case QIO_EFF_LOW: out->policy = RC_POLICY_LOW; break;
    default: QIO_LOG(1, "Unknown transfer policy %d", static_cast<int>(b.rate_policy_cap)); break;
  }
  out->aggressiveness = static_cast<uint32_t>(b.rate_aggressiveness_cap * 1000);
  return out;
}

// Writes are logged by the codec when they fail; building goes on so the
// record keeps every entry that fits.
void write_direction(quib_tlv* r, const dir_tags& t, const quib_flow_params& p, const quib_flow_params& c,
                     bool with_target) {
  quib_tlv_write_8_(r, t.policy, p.policy);
  // A missing entry tells the reader that no target was asked for, and resolve on the other side
  // then uses its own.
  if (with_target) quib_tlv_write_64_(r, t.target, p.target);
  quib_tlv_write_32_(r, t.tperc, p.target_percent);
  quib_tlv_write_64_(r, t.min, p.min);
  quib_tlv_write_32_(r, t.mperc, p.min_percent);
  quib_tlv_write_8_(r, t.tcp_fair, p.tcp_fair);
  quib_tlv_write_16_(r, t.qweight, p.queue_weight);
  quib_tlv_write_32_(r, t.aggressive, p.aggressiveness);
  quib_tlv_write_32_(r, t.priority, p.priority);
  quib_tlv_write_16_(r, t.module, p.rc_module);
  quib_tlv_write_8_(r, t.predictor, p.rtt_predictor);
  quib_tlv_write_8_(r, t.tqm, p.target_queue_mode);
  quib_tlv_write_8_(r, t.cap_policy, c.policy);
  quib_tlv_write_32_(r, t.cap_priority, c.priority);
  quib_tlv_write_64_(r, t.cap_target, c.target);
  quib_tlv_write_64_(r, t.cap_min, c.min);
}

void write_identity(quib_tlv* r, quib_opts* o) {
  quib_tlv_write_str_(r, SESS_TV_VERSION, kVersion);
  quib_tlv_write_32_(r, SESS_DATA_VER, kDataVer);
  quib_tlv_write_str_(r, SESS_TV_OS, opts_local_os());
  quib_tlv_write_str_(r, SESS_UUID, opts_uuid_str(o));
}

void write_security(quib_tlv* r, const quib_sec_params* s) {
  quib_tlv_write_32_(r, SESS_SEC_CIPHER, s->cipher);
  quib_tlv_write_(r, SESS_SEC_KEY, s->key, s->key_len <= sizeof s->key ? s->key_len : sizeof s->key);
  // Seeds are written as this side sees them; opts_security_params swaps them when it reads a
  // peer's record.
  quib_tlv_write_32_(r, SESS_SEQ_NUM_SEND, s->seed_send);
  quib_tlv_write_32_(r, SESS_SEQ_NUM_RECV, s->seed_recv);
}

void write_rates_and_links(quib_tlv* r, quib_opts* o, bool targets_always) {
  quib_flow_params p, c;
  const bool with_target = targets_always || isset(o, QIO_OPT_RATE_TARGET);
  write_direction(r, k_tx, *opts_tx_rate_params(&p, o), *opts_tx_rate_caps(&c, o), with_target);
  write_direction(r, k_rx, *opts_rx_rate_params(&p, o), *opts_rx_rate_caps(&c, o), with_target);

  quib_vlink_conf v;
  opts_vlink_tx_local(&v, o);
  quib_tlv_write_8_(r, SESS_TX_VLINK_ENABLED, v.enabled);
  quib_tlv_write_16_(r, SESS_TX_VLINK_ID, v.id);
  quib_tlv_write_64_(r, SESS_TX_VLINK_SPEED, v.capacity);
  quib_tlv_write_32_(r, SESS_TX_VLINK_K_IN, static_cast<uint32_t>(v.k_in));
  quib_tlv_write_32_(r, SESS_TX_VLINK_K_OUT, static_cast<uint32_t>(v.k_out));
  quib_tlv_write_32_(r, SESS_TX_VLINK_QMAX, v.qmax);
  quib_tlv_write_32_(r, SESS_TX_VLINK_QMIN, v.qmin);
  // The receiving link sends three entries; the peer's opts_vlink_tx_remote reads just these and
  // uses constants for k_in, k_out and the queue range.
  opts_vlink_rx_local(&v, o);
  quib_tlv_write_8_(r, SESS_RX_VLINK_ENABLED, v.enabled);
  quib_tlv_write_16_(r, SESS_RX_VLINK_ID, v.id);
  quib_tlv_write_64_(r, SESS_RX_VLINK_SPEED, v.capacity);
  quib_tlv_write_8_(r, SESS_RTT_AUTOCORRECT, o->rtt_autocorrect);
}

// The texts of a peer's record (OS, version, names, local paths) are the
// peer's: escaped, they cannot start lines of their own in the log.
void scan_cb(void* ctx, uint16_t off, uint32_t tag, uint32_t len, const char* text) {
  auto* o = static_cast<quib_opts*>(ctx);
  const char* name = quib_tag2str(tag);
  if (strncmp(name, "SESS_", 5) == 0) name += 5;
  char shown[4096];
  quib_escape_text(text, shown, sizeof shown);
  QIO_LOG(4, "%s%5d %5d (%.2x) %-40s%s", QIO_PFX(o->prefix), off, static_cast<int>(len), tag, name, shown);
}

// What a peer's record must hold to be used at all.
int check_peer_record(quib_opts* o, quib_tlv* r) {
  const char* pfx = QIO_PFX(o->prefix);
  char uuid[QIO_UUID_LEN + 1];
  int rc = quib_tlv_read_str_(r, SESS_UUID, uuid, sizeof uuid);
  // A record without a UUID is accepted. Any other read error is treated like text that does not
  // parse and refuses the record.
  if (rc != ENOENT) {
    uint8_t raw[16];
    if (rc != 0 || tv_uuid_extract_raw(uuid, raw) != 0) {
      QIO_LOG(1, "%sRefused negotiation record: session UUID does not parse", pfx);
      return EINVAL;
    }
  }
  uint32_t cipher = QUIB_CIPHER_NONE;
  rc = quib_tlv_read_32_(r, SESS_SEC_CIPHER, &cipher);
  // A missing cipher entry leaves NONE in place, and then no key is demanded.
  if (rc != 0 && rc != ENOENT) return EINVAL;
  if (cipher != QUIB_CIPHER_NONE) {
    uint8_t key[QUIB_SEC_KEY_MAX];
    size_t klen = sizeof key;
    if (quib_tlv_read_(r, SESS_SEC_KEY, key, &klen) != 0 || klen != quib_sec_key_len(cipher)) {
      QIO_LOG(1, "%sRefused negotiation record: cipher %u without a key of its length", pfx, cipher);
      return EINVAL;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

const char* opts_local_os(void) {
  // A system call per offer and per session log for a text that does not
  // change while the process runs.
  static const struct Os {
    char text[41] = {};
    Os() { tv_platform_os(text, sizeof text); }
  } os;
  return os.text;
}

quib_flow_params* opts_tx_rate_params(quib_flow_params* out, quib_opts* o) { return resolve(out, o, true); }

quib_flow_params* opts_rx_rate_params(quib_flow_params* out, quib_opts* o) { return resolve(out, o, false); }

quib_flow_params* opts_tx_rate_caps(quib_flow_params* out, quib_opts* o) { return caps(out, o, true); }

quib_flow_params* opts_rx_rate_caps(quib_flow_params* out, quib_opts* o) { return caps(out, o, false); }

void cac_flow_cap(const char* prefix, const char* dir, const quib_flow_params* c, quib_flow_params* s) {
  const char* pfx = QIO_PFX(prefix);
  const uint32_t e_cap = policy_effective(c->policy, c->priority);
  const uint32_t e_req = policy_effective(s->policy, s->priority);
  // Smaller effective values are the more demanding ones: a high request under a fair cap is
  // rewritten to adaptive with priority 2, while a request gentler than the cap stays as it is.
  if (e_req < e_cap) {
    QIO_LOG(3, "%sTransfer %s policy requested by peer: %s, cap to administrative limit: %s", pfx, dir,
            quib_eff_policy2str(e_req), quib_eff_policy2str(e_cap));
    switch (e_cap) {
      case QIO_EFF_HIGH:
        s->policy = RC_POLICY_ADAPTIVE;
        s->priority = 1;
        break;
      case QIO_EFF_FAIR:
        s->policy = RC_POLICY_ADAPTIVE;
        s->priority = 2;
        break;
      case QIO_EFF_LOW:
        s->policy = RC_POLICY_LOW;
        if (s->priority == 1) s->priority = 2;
        break;
      default: break;
    }
  }
  if (c->target != 0 && s->target > c->target) {
    QIO_LOG(3, "%sTarget %s rate requested by peer: %llu, cap to administrative limit: %llu", pfx, dir,
            static_cast<unsigned long long>(s->target), static_cast<unsigned long long>(c->target));
    s->target = c->target;
  }
  if (c->min != 0 && s->min > c->min) {
    QIO_LOG(3, "%sMinimum %s rate requested by peer: %llu, cap to administrative limit: %llu", pfx, dir,
            static_cast<unsigned long long>(s->min), static_cast<unsigned long long>(c->min));
    s->min = c->min;
  }
  if (c->aggressiveness != 0 && s->aggressiveness > c->aggressiveness) {
    QIO_LOG(3, "%sAggressiveness %s requested by peer: %.2f, cap to administrative limit: %.2f", pfx, dir,
            s->aggressiveness / 1000.0, c->aggressiveness / 1000.0);
    s->aggressiveness = c->aggressiveness;
  }
  if (s->target < s->min) {
    QIO_LOG(4, "%sTarget %s rate %llu is less than min rate %llu", pfx, dir,
            static_cast<unsigned long long>(s->target), static_cast<unsigned long long>(s->min));
    s->target = s->min;
  }
}

quib_tlv* opts_proposal(quib_opts* o) {
  // Building and opts_apply_record both set this flag, so a server gets the client's record here
  // and a client its first build. Options changed later do not reach a record already built.
  if (o->nego_flags & QIO_NEGO_PROPOSAL) return o->proposal;
  // Taken before o->proposal is set: on a client with no records this call initialises the
  // parameters from the cipher option, a step that is skipped once a proposal is stored.
  const quib_sec_params* sec = opts_security_params(o);
  quib_tlv* r = nullptr;
  if (quib_tlv_create(&r, o->prefix, nullptr, 0) != 0) return nullptr;
  write_identity(r, o);
  if (isset(o, QIO_OPT_DGRAM_SIZE)) quib_tlv_write_32_(r, SESS_DGRAM_SZ, opts_dgram_sz(o, 0));
  write_security(r, sec);
  quib_tlv_write_(r, SESS_FILE_PASS_STRENGTH, o->file_pass_strength, sizeof o->file_pass_strength);
  write_rates_and_links(r, o, false);
  o->nego_flags |= QIO_NEGO_PROPOSAL;
  o->proposal = r;
  return r;
}

quib_tlv* opts_offer(quib_opts* o, const struct sockaddr* local) {
  // Tested before the stored offer is returned, so a bad address gives null even when an offer
  // exists.
  if (!local ||
      (local->sa_family != AF_UNIX && local->sa_family != AF_INET && local->sa_family != AF_INET6)) {
    QIO_LOG(1, "Internal error. Attempt to encode bad address family in offer.");
    return nullptr;
  }
  if (o->nego_flags & QIO_NEGO_OFFER) return o->offer;
  // Must come before o->offer is set. With a proposal at hand this adopts the client's key,
  // whereas a server that already has an offer gets its current parameters without a look at the
  // proposal.
  const quib_sec_params* sec = opts_security_params(o);
  quib_tlv* r = nullptr;
  if (quib_tlv_create(&r, o->prefix, nullptr, 0) != 0) return nullptr;
  write_identity(r, o);
  uint32_t dgram = 0;
  if (o->proposal && quib_tlv_read_32_(o->proposal, SESS_DGRAM_SZ, &dgram) == 0)
    quib_tlv_write_32_(r, SESS_DGRAM_SZ, dgram);
  quib_tlv_write_sockaddr_(r, SESS_LOCAL_IP, local);
  write_security(r, sec);
  write_rates_and_links(r, o, true);
  o->nego_flags |= QIO_NEGO_OFFER;
  o->offer = r;
  return r;
}

int opts_apply_record(quib_opts* o, int id, const void* value, int32_t len) {
  quib_tlv* r = nullptr;
  int rc = quib_tlv_create(&r, o->prefix, value, static_cast<size_t>(len));
  if (rc != 0) return rc;
  // Checked before a slot is touched, so a refused record leaves the earlier one in place and only
  // the new one is freed.
  rc = check_peer_record(o, r);
  if (rc != 0) {
    quib_tlv_dispose(&r);
    return rc;
  }
  quib_tlv_scan(r, scan_cb, o);
  // Any id but the proposal lands in the offer slot, which takes ownership of r and frees the
  // record it held. A key or UUID already taken from an earlier peer record stays, because
  // opts_security_params and opts_uuid_str stop at their own flags.
  if (id == QIO_OPT_PROPOSAL) {
    quib_tlv_dispose(&o->proposal);
    o->proposal = r;
    o->nego_flags |= QIO_NEGO_PROPOSAL;
  } else {
    quib_tlv_dispose(&o->offer);
    o->offer = r;
    o->nego_flags |= QIO_NEGO_OFFER;
  }
  return 0;
}

}  // extern "C"
