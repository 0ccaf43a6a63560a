/*
 * opts_settings.cpp - the derived session settings: each accessor takes the
 * option when it was set, else the peer's negotiation record, else the
 * configuration record, else a built-in fallback. Also resolves the session
 * UUID, the packet-security parameters and the virtual-link settings.
 *
 * Runs under the owning socket's mutex. The peer record (the proposal for a
 * server, the offer for a client) holds peer input; it was checked when it
 * was applied, and every read here still falls back when an entry is
 * missing or malformed.
 */
#include "opts.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "dgio.h"
#include "log.h"
#include "tv_sock.h"
#include "tv_string.h"
#include "tv_uuid.h"

namespace {

// Longest peer text (OS, version) handed out.
constexpr size_t kPeerTextMax = 255;

quib_tlv* peer_record(quib_opts* o) { return opts_is_server(o) ? o->proposal : o->offer; }

uint16_t port_of(const sockaddr_storage* sa) {
  if (sa->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

bool is_ip(const sockaddr_storage* sa) { return sa->ss_family == AF_INET || sa->ss_family == AF_INET6; }

uint32_t cipher_from_option(quib_opts* o) {
  static const uint32_t ids[] = {QUIB_CIPHER_NONE, QUIB_CIPHER_AES128_GCM, QUIB_CIPHER_AES192_GCM,
                                 QUIB_CIPHER_AES256_GCM};
  // The option is an index from 0 to 3, so 2 gives AES-192; an unset or larger value gives
  // AES-128.
  if (opts_isset(o, QIO_OPT_CIPHER) && o->cipher < 4) return ids[o->cipher];
  return QUIB_CIPHER_AES128_GCM;
}

void set_nonce_prefix(quib_opts* o) {
  uint8_t raw[16] = {};
  // The first four bytes of the UUID become the prefix, so two ends that agree on the UUID get the
  // same one. A UUID that does not parse leaves the old prefix.
  if (tv_uuid_extract_raw(opts_uuid_str(o), raw) == 0) memcpy(&o->sec.nonce_prefix, raw, 4);
}

const char* peer_text(quib_opts* o, uint32_t tag) {
  quib_tlv* rec = peer_record(o);
  if (!rec) return nullptr;
  const char* s = quib_tlv_str_(rec, tag);
  // Looking one byte past the limit tells 255 characters, which pass, from 256, which give null
  // instead of a cut text.
  if (!s || strnlen(s, kPeerTextMax + 1) > kPeerTextMax) return nullptr;
  return s;
}

uint64_t capacity_of(const quibio_vlink_block& b) {
  if (b.capacity_set && b.capacity_src) {
    unsigned long long kbps = 0;
    // The field may fill its array without a terminator, so the copy has a spare zero byte. The
    // text 20000 gives 20000000; text that does not parse falls through to the default below.
    char text[sizeof b.capacity_kbps + 1] = {};
    memcpy(text, b.capacity_kbps, sizeof b.capacity_kbps);
    if (tv_str_to_ull(text, nullptr, 10, &kbps) == 0) return static_cast<uint64_t>(kbps) * 1000;
  }
  return 50000000ULL;
}

quib_vlink_conf* vlink_local(quib_vlink_conf* out, quib_opts* o, bool tx) {
  const quibio_vlink_block& b = tx ? o->conf.vlink_tx : o->conf.vlink_rx;
  // Rates are resolved here just to learn the policy: a direction with the fixed policy has its
  // link disabled whatever the configuration says.
  quib_flow_params p;
  if (tx)
    opts_tx_rate_params(&p, o);
  else
    opts_rx_rate_params(&p, o);
  memset(out, 0, sizeof *out);
  out->locality = 1;
  out->direction = tx ? 1 : 2;
  out->policy = 1;
  out->ten = 10;
  out->enabled = p.policy != RC_POLICY_FIXED ? b.enabled : 0;
  out->id = b.id;
  // Zero in the configuration counts as not set for qmax, factor, k_in and k_out. The last two are
  // kept in thousandths, so 0.25 becomes 250.
  out->qmax = b.qmax ? b.qmax : 100;
  out->qmin = b.qmin;
  out->factor = b.factor != 0 ? static_cast<float>(b.factor) : 1.2f;
  out->tag = b.tag;
  out->mode = b.mode;
  out->k_in = b.k_in != 0 ? static_cast<float>(b.k_in * 1000) : 500.0f;
  out->k_out = b.k_out != 0 ? static_cast<float>(b.k_out * 1000) : 1000.0f;
  if (b.addr && tv_sockaddr_set_addr(&out->addr, b.addr) != 0) memset(&out->addr, 0, sizeof out->addr);
  // A missing, empty or unparsable second address is wiped, so nothing half-parsed stays, and then
  // set from the text 0. The port follows last, since the wipe would erase it.
  if (!b.addr2 || !*b.addr2 || tv_sockaddr_set_addr(&out->addr2, b.addr2) != 0) {
    memset(&out->addr2, 0, sizeof out->addr2);
    tv_sockaddr_set_addr(&out->addr2, "0");
  }
  tv_sock_set_port(reinterpret_cast<sockaddr*>(&out->addr2), b.port);
  out->capacity = capacity_of(b);
  return out;
}

// A peer's link needs a capacity and a queue range to be modelled; without
// them it is disabled instead of dividing by zero later.
void check_remote(const char* pfx, quib_vlink_conf* v) {
  // Equal bounds count as no range: qmax 100 with qmin 100 disables the link. A speed missing from
  // the record reads as 0, so an enabled link without one ends here too.
  if (v->enabled && (v->capacity == 0 || v->qmax <= v->qmin)) {
    QIO_LOG(2, "%sVLINK remote link %u disabled: capacity=%llu, qmax=%u, qmin=%u", pfx, v->id,
            static_cast<unsigned long long>(v->capacity), v->qmax, v->qmin);
    v->enabled = 0;
  }
}

}  // namespace

extern "C" {

uint32_t opts_log_stats_interval(quib_opts* o) {
  uint32_t s = opts_isset(o, QIO_OPT_LOG_STATS_INTERVAL) ? o->log_stats_interval : o->conf.log_stats_interval;
  // Held to option 25's range whatever the record holds: 0 would re-arm the
  // statistics timer for the moment it runs, and beyond it the milliseconds
  // wrap in 32 bits.
  s = std::clamp(s, static_cast<uint32_t>(QIO_STATS_INTERVAL_MIN),
                 static_cast<uint32_t>(QIO_STATS_INTERVAL_MAX));
  return s * 1000;
}

uint32_t opts_dgram_sz(quib_opts* o, uint32_t fallback) {
  const bool server = opts_is_server(o);
  quib_tlv* rec = server ? o->proposal : o->offer;
  uint32_t v = 0;
  // The record and the fallback (a path MTU the peer reported) are the
  // peer's numbers: bounded like the option, or one peer could make every
  // datagram buffer of the session and of its listener gigabytes long.
  if (rec && quib_tlv_read_32_(rec, SESS_DGRAM_SZ, &v) == 0) {
    // An entry of 0 names no size, but because the record answered, the local option below is
    // skipped and the fallback decides.
    if (v != 0)
      return std::clamp(v, static_cast<uint32_t>(QIO_DGRAM_MIN), static_cast<uint32_t>(QIO_DGRAM_MAX));
  } else if (opts_isset(o, QIO_OPT_DGRAM_SIZE) && !server && o->dgram_sz != 0) {
    // The client's own option counts while the offer has no readable size; a server does not use
    // its option here and goes on to the fallback.
    return o->dgram_sz;
  }
  if (fallback != 0)
    return std::clamp(fallback, static_cast<uint32_t>(QIO_DGRAM_MIN), static_cast<uint32_t>(QIO_DGRAM_MAX));
  QIO_LOG(1, "%sfall back to default datagram size of %udgB", QIO_PFX(o->prefix), QIO_DGRAM_DEFAULT);
  return QIO_DGRAM_DEFAULT;
}

uint32_t opts_cipher(quib_opts* o) {
  static const uint32_t ids[] = {QUIB_CIPHER_NONE, QUIB_CIPHER_AES128_GCM, QUIB_CIPHER_AES192_GCM,
                                 QUIB_CIPHER_AES256_GCM};
  uint8_t c;
  quib_tlv* recs[] = {o->offer, o->proposal};
  // The offer is asked before the proposal. A value below 4 is an index like the option's, and a
  // larger one is returned unchanged as an identifier.
  for (quib_tlv* r : recs)
    if (r && quib_tlv_read_8_(r, SESS_CIPHER, &c) == 0) return c < 4 ? ids[c] : c;
  return cipher_from_option(o);
}

uint16_t opts_port_range(quib_opts* o) { return opts_isset(o, QIO_OPT_PORT_RANGE) ? o->port_range : 0; }

uint8_t opts_port_reuse(quib_opts* o) {
  if (opts_isset(o, QIO_OPT_PORT_REUSE)) return o->port_reuse != 0;
  return opts_is_server(o) ? o->conf.server_port_reuse : 0;
}

uint16_t opts_bind_port(quib_opts* o) {
  if (opts_isset(o, QIO_OPT_BIND_PORT)) return o->bind_port;
  return opts_is_server(o) ? o->conf.server_port : 0;
}

const char* opts_bindaddr_str(quib_opts* o) {
  return opts_isset(o, QIO_OPT_BINDADDR) && o->bindaddr ? o->bindaddr : o->conf.bindaddr;
}

int32_t opts_udp_send_min(quib_opts* o) {
  // A negative value marks an unset option here, so 0 is a real choice; the two maximum getters
  // below take 0 as unset instead.
  return o->udp_send_min >= 0 ? o->udp_send_min : static_cast<int32_t>(o->conf.udp_buf_min);
}

int32_t opts_udp_recv_min(quib_opts* o) {
  return o->udp_recv_min >= 0 ? o->udp_recv_min : static_cast<int32_t>(o->conf.udp_buf_min);
}

int32_t opts_udp_send_max(quib_opts* o) {
  if (o->udp_send_max != 0) return o->udp_send_max;
  return o->conf.udp_buf_max ? static_cast<int32_t>(o->conf.udp_buf_max) : 0x1400000;
}

int32_t opts_udp_recv_max(quib_opts* o) {
  if (o->udp_recv_max != 0) return o->udp_recv_max;
  return o->conf.udp_buf_max ? static_cast<int32_t>(o->conf.udp_buf_max) : 0x2800000;
}

uint32_t opts_negotiation_binfmt(quib_opts* o) { return opts_isset(o, QIO_OPT_BINFMT) ? o->binfmt : 0; }

uint32_t opts_probe_rate_kbps(quib_opts* o) {
  return opts_isset(o, QIO_OPT_PROBE_RATE) ? o->probe_rate_kbps : 100;
}

const char* opts_peer_os(quib_opts* o) { return peer_text(o, SESS_TV_OS); }

const char* opts_peer_version(quib_opts* o) { return peer_text(o, SESS_TV_VERSION); }

quibio_conf* opts_conf(quib_opts* o) { return &o->conf; }

uint8_t opts_dtls_enabled(quib_opts* o) { return o->dtls_enabled; }
const char* opts_dtls_certificate(quib_opts* o) { return o->dtls_certificate; }
const char* opts_dtls_key(quib_opts* o) { return o->dtls_key; }
const char* opts_dtls_ciphers(quib_opts* o) { return o->dtls_ciphers; }
const char* opts_dtls_cert_chain(quib_opts* o) { return o->dtls_cert_chain; }
const char* opts_dtls_ca(quib_opts* o) { return o->dtls_ca; }
const char* opts_dtls_verify_host(quib_opts* o) { return o->dtls_verify_host; }
uint32_t opts_delay(quib_opts* o) { return opts_isset(o, QIO_OPT_DELAY) ? o->delay : 0; }
uint32_t opts_rx_loss(quib_opts* o) { return opts_isset(o, QIO_OPT_RX_LOSS) ? o->rx_loss : 0; }
uint32_t opts_tx_loss(quib_opts* o) { return opts_isset(o, QIO_OPT_TX_LOSS) ? o->tx_loss : 0; }
uint8_t opts_disable_batching(quib_opts* o) { return o->conf.tx.disable_batching; }
uint32_t opts_tx_batch_sz(quib_opts* o) { return o->conf.tx.tx_batch_sz; }
uint32_t opts_rex_timer_sz(quib_opts* o) { return o->conf.rx.rex_timer_sz; }
uint32_t opts_rtt_histlen(quib_opts* o) { return o->conf.rx.rtt_histlen; }
double opts_rtt_variation_index(quib_opts* o) { return o->conf.rx.rtt_variation_index; }
uint8_t opts_rtt_estimate_skew(quib_opts* o) { return o->conf.rx.rtt_estimate_skew; }
uint8_t opts_rtt_show_dist_on_congestion(quib_opts* o) { return o->conf.rx.rtt_show_dist_on_congestion; }

int opts_bindaddr(struct sockaddr_storage* out, quib_opts* o) {
  memset(out, 0, sizeof *out);
  const char* text = opts_bindaddr_str(o);
  if (text) {
    int rc = tv_sockaddr_set_addr(out, text);
    if (rc != 0) return rc;
  } else if (opts_isset(o, QIO_OPT_OFFER) && o->offer) {
    sockaddr_storage local{};
    if (quib_tlv_read_sockaddr_(o->offer, SESS_LOCAL_IP, &local) == 0) out->ss_family = local.ss_family;
  }
  if (out->ss_family == AF_UNIX) return 0;
  // A port inside the bind text wins over the bind port option and the configuration.
  if (is_ip(out) && port_of(out) != 0) return 0;
  uint16_t port = opts_bind_port(o);
  if (port != 0) {
    // A cleared structure with AF_INET and a port is the IPv4 wildcard address. With no port
    // either, the family stays unspecified and the call still returns 0.
    if (out->ss_family == AF_UNSPEC) out->ss_family = AF_INET;
    tv_sock_set_port(reinterpret_cast<sockaddr*>(out), port);
  }
  return 0;
}

struct sockaddr_storage* opts_connect_peer(struct sockaddr_storage* out, quib_opts* o,
                                           const struct sockaddr* addr, socklen_t len) {
  memset(out, 0, sizeof *out);
  // Bounded by the destination, so a longer length is cut. A null address leaves the family
  // unspecified, which lets the offer supply it.
  if (addr) memcpy(out, addr, len < sizeof *out ? len : sizeof *out);
  sockaddr_storage local{};
  // Families must agree before anything is borrowed: an IPv4 peer takes nothing from an offer that
  // names an IPv6 address. An IP offer gives its port but not its address, and a unix offer gives
  // its path; both fill gaps and do not replace what the caller passed.
  if (opts_isset(o, QIO_OPT_OFFER) && o->offer &&
      quib_tlv_read_sockaddr_(o->offer, SESS_LOCAL_IP, &local) == 0 &&
      (out->ss_family == AF_UNSPEC || out->ss_family == local.ss_family)) {
    out->ss_family = local.ss_family;
    if (is_ip(out) && port_of(out) == 0) {
      tv_sock_set_port(reinterpret_cast<sockaddr*>(out), port_of(&local));
    } else if (out->ss_family == AF_UNIX) {
      auto* un = reinterpret_cast<sockaddr_un*>(out);
      if (un->sun_path[0] == '\0')
        memcpy(un->sun_path, reinterpret_cast<sockaddr_un*>(&local)->sun_path, sizeof un->sun_path);
    }
  }
  if (is_ip(out) && port_of(out) == 0)
    tv_sock_set_port(reinterpret_cast<sockaddr*>(out), o->conf.server_port);
  return out;
}

const char* opts_uuid_str(quib_opts* o) {
  if (o->nego_flags & QIO_NEGO_UUID_PEER) return o->uuid;
  quib_tlv* rec = nullptr;
  // An offer decides over the local UUID, while a proposal counts only if the UUID option is
  // unset. Once a peer's UUID is taken, the flag tested above keeps later records from changing
  // it.
  if (o->offer)
    rec = o->offer;
  else if (o->proposal && !opts_isset(o, QIO_OPT_UUID))
    rec = o->proposal;
  if (rec) {
    // Read into a scratch buffer so that a missing or failed entry leaves the current UUID alone.
    char tmp[sizeof o->uuid];
    if (quib_tlv_read_str_(rec, SESS_UUID, tmp, sizeof tmp) == 0) {
      memcpy(o->uuid, tmp, sizeof o->uuid);
      o->nego_flags |= QIO_NEGO_UUID_PEER;
    } else if (o->uuid[0] == '\0') {
      QIO_LOG(5, "%sNo UUID provided.", QIO_PFX(o->prefix));
    }
  }
  // A generated UUID is kept, so later calls and the records built from it agree. No flag is set,
  // so an offer can still replace it.
  if (o->uuid[0] == '\0') {
    size_t off = 0;
    tv_uuid_to(o->uuid, sizeof o->uuid, &off);
    QIO_LOG(4, "%sgenerated uuid %s", QIO_PFX(o->prefix), o->uuid);
  }
  return o->uuid;
}

// Taking over a peer's parameters sets QIO_NEGO_SEC_PEER, and later calls return at once. Until
// then a client with no records initialises from the cipher option, with just its proposal it
// keeps what that proposal announced, and with an offer it reads the offer's key. A server reads
// the proposal unless an offer is already stored.
quib_sec_params* opts_security_params(quib_opts* o) {
  if (o->nego_flags & QIO_NEGO_SEC_PEER) return &o->sec;
  quib_tlv* p = nullptr;
  if (opts_role(o) == QIO_ROLE_CLIENT) {
    if (o->offer) {
      p = o->offer;
    } else if (o->proposal) {
      return &o->sec;
    } else {
      o->sec.cipher = cipher_from_option(o);
      quib_sec_init(&o->sec, nullptr);
      return &o->sec;
    }
  } else {
    if (o->offer) return &o->sec;
    if (!o->proposal) {
      o->sec.cipher = cipher_from_option(o);
      quib_sec_init(&o->sec, nullptr);
      set_nonce_prefix(o);
      return &o->sec;
    }
    p = o->proposal;
    size_t n = sizeof o->file_pass_strength;
    uint8_t fps[sizeof o->file_pass_strength];
    // The strength must have exactly the expected size; reading into fps keeps a short one from
    // changing the store.
    if (quib_tlv_read_(p, SESS_FILE_PASS_STRENGTH, fps, &n) == 0 && n == sizeof fps) {
      memcpy(o->file_pass_strength, fps, sizeof fps);
      // Set after the bytes are copied and with release ordering, so a thread that sees the bit
      // through an acquiring read also sees the strength. The atomic OR keeps bits that others set
      // meanwhile.
      __atomic_fetch_or(&o->set_mask, 1ULL << QIO_OPT_FILE_PASS_STRENGTH, __ATOMIC_RELEASE);
    }
  }

  quib_sec_params src{};
  size_t klen = sizeof src.key;
  if (quib_tlv_read_32_(p, SESS_SEC_CIPHER, &src.cipher) == 0 &&
      quib_tlv_read_(p, SESS_SEC_KEY, src.key, &klen) == 0) {
    src.key_len = static_cast<uint32_t>(klen);
    // The peer's sending seed is our receiving one: a record with send 7 and recv 9 gives
    // seed_recv 7 and seed_send 9 here.
    if (quib_tlv_read_32_(p, SESS_SEQ_NUM_SEND, &src.seed_recv) == 0)
      quib_tlv_read_32_(p, SESS_SEQ_NUM_RECV, &src.seed_send);
  }
  // Applying a record refuses a cipher without a key of its length; this
  // guard keeps a zero key from ever keying a cipher.
  if (src.cipher != QUIB_CIPHER_NONE && src.key_len != quib_sec_key_len(src.cipher)) {
    QIO_LOG(1, "%sRefused security parameters: key of %u bytes for cipher %u", QIO_PFX(o->prefix),
            src.key_len, src.cipher);
    // The rejected key is wiped and the flag stays clear; the caller gets the parameters as they
    // were.
    OPENSSL_cleanse(src.key, sizeof src.key);
    return &o->sec;
  }
  o->nego_flags |= QIO_NEGO_SEC_PEER;
  quib_sec_init(&o->sec, &src);
  OPENSSL_cleanse(src.key, sizeof src.key);  // the socket's record holds the key now
  // Follows quib_sec_init because src carries no prefix of its own.
  set_nonce_prefix(o);
  return &o->sec;
}

quib_vlink_conf* opts_vlink_tx_local(quib_vlink_conf* out, quib_opts* o) { return vlink_local(out, o, true); }

quib_vlink_conf* opts_vlink_rx_local(quib_vlink_conf* out, quib_opts* o) {
  return vlink_local(out, o, false);
}

// Our sending direction meets the peer's receiving link, so the RX tags are read. The record
// carries three entries for it; factors and queue range stay at the constants set here.
quib_vlink_conf* opts_vlink_tx_remote(quib_vlink_conf* out, quib_opts* o) {
  memset(out, 0, sizeof *out);
  out->locality = 2;
  out->direction = 1;
  out->policy = 1;
  out->ten = 10;
  out->factor = 1.2f;
  out->k_in = 500;
  out->k_out = 1000;
  out->qmax = 100;
  out->qmin = 0;
  if (quib_tlv* rec = peer_record(o)) {
    quib_tlv_read_8_(rec, SESS_RX_VLINK_ENABLED, &out->enabled);
    quib_tlv_read_16_(rec, SESS_RX_VLINK_ID, &out->id);
    quib_tlv_read_64_(rec, SESS_RX_VLINK_SPEED, &out->capacity);
  }
  if (out->enabled)
    QIO_LOG(3, "VLINK TX remote defaults: kin = %3.1f, kout=%3.1f, qmax=%d, qmin=%d", 500.0, 1000.0, 100, 0);
  check_remote(QIO_PFX(o->prefix), out);
  return out;
}

// Here the peer sends k_in, k_out and its queue range as well. Nothing presets them, so an enabled
// link without QMAX and QMIN leaves both at 0 and check_remote disables it. With no record the
// link is disabled from the start.
quib_vlink_conf* opts_vlink_rx_remote(quib_vlink_conf* out, quib_opts* o) {
  memset(out, 0, sizeof *out);
  out->locality = 2;
  out->direction = 2;
  out->policy = 1;
  out->ten = 10;
  out->factor = 1.2f;
  if (quib_tlv* rec = peer_record(o)) {
    uint32_t k_in = 0, k_out = 0;
    quib_tlv_read_8_(rec, SESS_TX_VLINK_ENABLED, &out->enabled);
    quib_tlv_read_16_(rec, SESS_TX_VLINK_ID, &out->id);
    quib_tlv_read_64_(rec, SESS_TX_VLINK_SPEED, &out->capacity);
    quib_tlv_read_32_(rec, SESS_TX_VLINK_K_IN, &k_in);
    quib_tlv_read_32_(rec, SESS_TX_VLINK_K_OUT, &k_out);
    quib_tlv_read_32_(rec, SESS_TX_VLINK_QMAX, &out->qmax);
    quib_tlv_read_32_(rec, SESS_TX_VLINK_QMIN, &out->qmin);
    // Sent as whole thousandths: 500 in the record becomes 500.0, the scale vlink_local uses.
    out->k_in = static_cast<float>(k_in);
    out->k_out = static_cast<float>(k_out);
  }
  check_remote(QIO_PFX(o->prefix), out);
  return out;
}

}  // extern "C"
