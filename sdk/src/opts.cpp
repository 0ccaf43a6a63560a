/*
 * opts.cpp - the option store: lifecycle, clone, validation and storage of
 * the protocol-level options and of the configuration record (option 18),
 * their read-back, and the rate-policy vocabulary.
 *
 * No lock of its own: a socket's store is used under that socket's mutex,
 * the manager's default store only before sockets are cloned from it.
 * Option values come from the application; the bytes of options 20 and 21
 * come from the peer (see opts_offer.cpp).
 */
#include "opts.h"

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <openssl/crypto.h>

#include "log.h"
#include "tv_errno.h"
#include "tv_string.h"
#include "tv_uuid.h"

namespace {

// Starting value of both the target and the minimum rate; for the target, quib_flow_params defines
// it as unlimited.
constexpr uint64_t kAllOnes = ~0ULL;

// The shift is done in 64 bits because option ids go beyond 31 (41 is one). A shift by 64 or more
// is undefined, so an id must be bounded before it gets here, as opts_isset does.
uint64_t bit(int id) { return 1ULL << id; }

// These tables are indexed by the option value itself, so each range check in opts_set must match
// its table: up to kPredictorMax here, 3 for the cipher, 2 for bwmeas.
const char* const k_pred_names[] = {"unset", "none", "ab", "fd31", "bezier", "ets"};
constexpr uint32_t kPredictorMax = 5;
const char* const k_cipher_names[] = {"none", "aes-128", "aes-192", "aes-256"};
const char* const k_bwmeas_names[] = {"none", "send", "recv"};

// strdup must not be given a null pointer, so an unset text stays null in the copy.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

// Texts may hold a private key (the key option, or a certificate or chain
// given as one combined PEM): wiped before the allocator reuses them.
void free_text(char*& p) {
  // The length comes from strlen, so a field must hold a terminated text. OPENSSL_cleanse is used
  // because a plain memset just before free may be optimized away.
  if (p) OPENSSL_cleanse(p, strlen(p));
  free(p);
  // The pointer is taken by reference and reset, so freeing the same field again does nothing.
  p = nullptr;
}

// Writes only the values that do not start at zero and relies on the caller for zero-filled memory
// (memset in opts_init, calloc in opts_create). set_mask stays 0, so these defaults do not count
// as set options.
void init_values(quib_opts* o, const char* prefix) {
  o->prefix = prefix;
  o->udp_send_min = -1;
  o->udp_send_max = 0;
  o->udp_recv_min = -1;
  o->udp_recv_max = 0;
  o->rtt_autocorrect = 1;
  o->rate.policy = RC_POLICY_UNSET;
  o->rate.target = kAllOnes;
  o->rate.min = kAllOnes;
  quibio_conf_init(&o->conf);
}

// Copies byte by byte because the caller's buffer need not be aligned; the value is in host byte
// order. The caller must have made sure that 4 bytes are there.
uint32_t rd32(const void* v) {
  uint32_t x;
  memcpy(&x, v, 4);
  return x;
}

uint64_t rd64(const void* v) {
  uint64_t x;
  memcpy(&x, v, 8);
  return x;
}

// The return value is EINVAL with or without a ctx; the context only adds the message that names
// the option and the record that closed the store.
int refuse_late(quib_error_ctx* ctx, const char* what, int id) {
  if (ctx) {
    quib_error(ctx, syserrno2quiberr(EINVAL), "Cannot set additional options (%d) after retrieving %s", id,
               what);
    // Fills in the system error only where quib_error left it at zero, so a value already there is
    // kept.
    if (ctx->os_error == 0) ctx->os_error = EINVAL;
  }
  return EINVAL;
}

// Width of a numeric option's value; 0 for the others.
int32_t value_width(int id) {
  switch (id) {
    case QIO_OPT_RATE_TARGET:
    case QIO_OPT_RATE_MIN: return 8;
    case QIO_OPT_CIPHER:
    case QIO_OPT_BIND_PORT:
    case QIO_OPT_DGRAM_SIZE:
    case QIO_OPT_RATE_TARGET_LOCK:
    case QIO_OPT_RATE_MIN_LOCK:
    case QIO_OPT_RATE_POLICY:
    case QIO_OPT_RATE_POLICY_LOCK:
    case QIO_OPT_RATE_AGGRESSIVENESS:
    case QIO_OPT_RATE_TARGET_QUEUE:
    case QIO_OPT_RATE_RTT_PREDICTOR:
    case QIO_OPT_BWMEAS:
    case QIO_OPT_PROBE_RATE:
    case QIO_OPT_PORT_RANGE:
    case QIO_OPT_PORT_REUSE:
    case QIO_OPT_LOG_STATS_INTERVAL:
    case QIO_OPT_ROLE:
    case QIO_OPT_BINFMT:
    case QIO_OPT_DTLS_ENABLED:
    case QIO_OPT_DELAY:
    case QIO_OPT_RX_LOSS:
    case QIO_OPT_TX_LOSS: return 4;
    // Width 0 can't exceed a positive len, so these options pass the width check in opts_set and
    // have to judge len in their own case.
    default: return 0;
  }
}

// Makes the copy before it frees the old text: when memory runs out the field keeps its value, and
// value may even point into the text being replaced. fmt must take two strings, the prefix and the
// text.
int set_text(quib_opts* o, char*& field, const void* value, int32_t len, const char* fmt, bool secret) {
  char* copy = tv_str_ndup(static_cast<const char*>(value), static_cast<size_t>(len));
  if (!copy) return ENOMEM;
  free_text(field);
  field = copy;
  // A certificate or chain text may carry its private key (one combined PEM).
  if (secret || strstr(copy, "PRIVATE KEY")) {
    // Large enough for the longest result: 11 characters, up to 20 digits, 7 characters and the
    // terminator make 39 bytes.
    char shown[48];
    size_t off = 0;
    tv_str_printf_to(shown, sizeof shown, &off, "<redacted, %zu bytes>", strlen(copy));
    QIO_LOG(4, fmt, QIO_PFX(o->prefix), shown);
  } else {
    QIO_LOG(4, fmt, QIO_PFX(o->prefix), copy);
  }
  return 0;
}

// An empty text is accepted and stored as an empty UUID. Any other text must parse, and one longer
// than 36 characters is refused without being parsed. o->uuid is written only at the end, so a
// refusal leaves the old one in place.
int set_uuid(quib_opts* o, const void* value, int32_t len) {
  const char* text = static_cast<const char*>(value);
  size_t n = strnlen(text, static_cast<size_t>(len));
  // The zero fill terminates the text: with the full 36 characters copied, tmp[36] is still NUL.
  char tmp[QIO_UUID_LEN + 1] = {};
  if (n > 0) {
    int rc = EINVAL;
    if (n <= QIO_UUID_LEN) {
      memcpy(tmp, text, n);
      uint8_t raw[16];
      // The raw bytes are not used further; the call serves to validate, and the text form is what
      // gets stored.
      rc = tv_uuid_extract_raw(tmp, raw);
    }
    if (rc != 0) {
      // Shown cut to a bounded length: the text may be anything.
      QIO_LOG(1, "setopt rejected uuid:\"%.*s\"", static_cast<int>(n > 64 ? 64 : n), text);
      return rc;
    }
  }
  memcpy(o->uuid, tmp, sizeof o->uuid);
  QIO_LOG(4, "%ssetopt uuid:\"%s\"", QIO_PFX(o->prefix), o->uuid);
  return 0;
}

// Option 11's values; the record's policies take the same ones, and in a
// policy cap 0 means "none".
bool eff_policy_ok(uint32_t v) {
  // In numbers 0, 3, 4 and 5, so 1, 2 and everything above 5 are refused.
  return v == QIO_EFF_FIXED || v == QIO_EFF_HIGH || v == QIO_EFF_FAIR || v == QIO_EFF_LOW;
}

// A record's double that is used times 1000 as an unsigned 32-bit number
// (the links' k values pass through a float on the way): the largest float
// below 2^32 bounds it; a negative or non-finite one has no such number.
bool thousandths_fit(double v) { return std::isfinite(v) && v >= 0 && v * 1000 <= 4294967040.0; }

// A link's capacity text as the link reads it: decimal kbps whose bit rate
// fits 64 bits. The field need not end in a NUL.
bool capacity_text_ok(const char* t, size_t size) {
  const size_t n = strnlen(t, size);
  if (n == 0) return false;
  uint64_t kbps = 0;
  for (size_t i = 0; i < n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    const auto d = static_cast<uint64_t>(t[i] - '0');
    // Tested before the multiplication so that neither kbps nor kbps * 1000 can wrap. UINT64_MAX /
    // 1000 is 18446744073709551: with kbps at 1844674407370955 a next digit 1 still passes and
    // reaches exactly that limit, while a 2 lowers the bound to 1844674407370954 and is refused.
    if (kbps > (UINT64_MAX / 1000 - d) / 10) return false;
    kbps = kbps * 10 + d;
  }
  return true;
}

// Checks a configuration record field by field. The first field out of
// range decides and is logged, its value shown as text (the fields differ
// in type; a text is shown at most as long as the capacity field).
class ConfCheck {
 public:
  explicit ConfCheck(const char* prefix) : pfx_(QIO_PFX(prefix)) {}
  // 0 as long as no require call has failed, else EINVAL.
  int result() const { return rc_; }

  // A template so that the log format can follow the field's type: floating point as %g, a pointer
  // as quoted text, anything else widened to unsigned long long. Integer fields passed here are
  // therefore shown as unsigned.
  template <typename T>
  void require(bool ok, const char* block, const char* field, T value, const char* note = "") {
    // Once a field has failed, later calls do nothing. This yields one log line per record and
    // makes the order of the calls decide which field is named.
    if (ok || rc_ != 0) return;
    char shown[64];
    if constexpr (std::is_floating_point_v<T>)
      snprintf(shown, sizeof shown, "%g", static_cast<double>(value));
    else if constexpr (std::is_pointer_v<T>)
      snprintf(shown, sizeof shown, "\"%.*s\"", kTextShown, value);
    else
      snprintf(shown, sizeof shown, "%llu", static_cast<unsigned long long>(value));
    // block carries its own trailing dot, so a bad policy of 7 reads "conf rx.rate_policy:7";
    // top-level fields pass an empty block.
    QIO_LOG(1, "%ssetopt rejected conf %s%s:%s%s", pfx_, block, field, shown, note);
    rc_ = EINVAL;
  }

 private:
  // Used as the precision of "%.*s", which takes an int. Since it equals the size of the capacity
  // field, printing stops at the end of that field even when it has no terminator.
  static constexpr int kTextShown = sizeof(quibio_vlink_block::capacity_kbps);
  const char* pfx_;
  int rc_ = 0;
};

// The values options 11, 13 and 15 and the rate modules accept.
void check_rate_block(ConfCheck& k, const char* b, const quibio_rate_conf& r) {
  // b is the "rx." or "tx." that goes before the field name in the log line. Both directions
  // follow the same rules.
  k.require(eff_policy_ok(r.rate_policy_cap), b, "rate_policy_cap", r.rate_policy_cap);
  k.require(eff_policy_ok(r.rate_policy), b, "rate_policy", r.rate_policy);
  // 1.5 stands for 1500 thousandths and passes; 5000000 would give 5000000000, more than 32 bits
  // hold, and is refused.
  k.require(thousandths_fit(r.rate_aggressiveness_cap), b, "rate_aggressiveness_cap",
            r.rate_aggressiveness_cap);
  k.require(thousandths_fit(r.rate_aggressiveness), b, "rate_aggressiveness", r.rate_aggressiveness);
  k.require(r.rc_module >= RC_ALG_DELAY && r.rc_module <= RC_ALG_LAQ, b, "rc_module", r.rc_module);
  k.require(r.rtt_predictor <= kPredictorMax, b, "rtt_predictor", r.rtt_predictor);
}

// What a link record can carry: k values that reach the peer as 32-bit
// thousandths, a factor that becomes a float (0 means 1.2), and a capacity
// text, when it is used, that gives a bit rate. An empty queue range is the
// link code's to log; it carries on with it.
void check_vlink_block(ConfCheck& k, const char* b, const quibio_vlink_block& v) {
  // The text is looked at only when both fields are nonzero; otherwise its content doesn't matter
  // and cannot get the record refused.
  if (v.capacity_set && v.capacity_src)
    k.require(capacity_text_ok(v.capacity_kbps, sizeof v.capacity_kbps), b, "capacity_kbps",
              static_cast<const char*>(v.capacity_kbps));
  k.require(thousandths_fit(v.k_in), b, "k_in", v.k_in);
  k.require(thousandths_fit(v.k_out), b, "k_out", v.k_out);
  // The FLT_MAX bound matters because the field is a double: a larger finite value has no float to
  // convert to.
  k.require(std::isfinite(v.factor) && v.factor >= 0 && v.factor <= FLT_MAX, b, "factor", v.factor);
}

// Needs room for 4 bytes and writes exactly 4; *len is left as the caller gave it. A missing
// pointer or a short buffer gives EINVAL with nothing written.
int get32(int32_t* len, uint32_t v, void* out) {
  if (!out || !len || *len < 4) return EINVAL;
  memcpy(out, &v, 4);
  return 0;
}

int get64(int32_t* len, uint64_t v, void* out) {
  if (!out || !len || *len < 8) return EINVAL;
  memcpy(out, &v, 8);
  return 0;
}

// Unlike get32, missing pointers are not an error here: nothing is written and the result is 0. A
// null text reads as an empty one.
int get_str(const char* text, void* out, int32_t* len) {
  if (!out || !len) return 0;
  if (*len <= 0) {
    *len = 0;
    return 0;
  }
  // Starts at the beginning of out; where the copy leaves it becomes the caller's *len, also when
  // rc reports an error.
  size_t off = 0;
  int rc = tv_str_nto(static_cast<char*>(out), text ? text : "", kAllOnes, static_cast<size_t>(*len), &off);
  *len = static_cast<int32_t>(off);
  return rc;
}

}  // namespace

extern "C" {

// Splits an effective policy into the pair the store keeps. priority is read as well as written:
// for fixed and low only a 1 is changed, other values, 0 included, stay as they are.
void policy_expand(uint32_t eff, uint8_t* policy, uint32_t* priority) {
  switch (eff) {
    case QIO_EFF_FIXED:
      *policy = RC_POLICY_FIXED;
      // High priority exists only together with the adaptive policy. Going from high to fixed thus
      // turns priority 1 into 2 instead of leaving a 1 behind.
      if (*priority == 1) *priority = 2;
      break;
    case QIO_EFF_HIGH:
      *policy = RC_POLICY_ADAPTIVE;
      *priority = 1;
      break;
    case QIO_EFF_FAIR:
      *policy = RC_POLICY_ADAPTIVE;
      *priority = 2;
      break;
    case QIO_EFF_LOW:
      *policy = RC_POLICY_LOW;
      if (*priority == 1) *priority = 2;
      break;
    // An unknown number is logged and leaves both outputs untouched, so callers have to check it
    // beforehand.
    default: QIO_LOG(1, "Unknown transfer policy %d", static_cast<int>(eff)); break;
  }
}

// Reverse of policy_expand: effective 3 is stored as adaptive with priority 1 and comes back as 3.
// An adaptive policy with any priority other than 1, the unset 0 included, reads as fair.
uint32_t policy_effective(uint8_t policy, uint32_t priority) {
  switch (policy) {
    case RC_POLICY_FIXED: return QIO_EFF_FIXED;
    case RC_POLICY_ADAPTIVE: return priority == 1 ? QIO_EFF_HIGH : QIO_EFF_FAIR;
    case RC_POLICY_LOW: return QIO_EFF_LOW;
    // A policy without an effective form, such as the initial unset one, is logged and handed back
    // as its own number.
    default: QIO_LOG(1, "Unknown policy %d", policy); return policy;
  }
}

// Returns string constants, which the caller must not free.
const char* quib_eff_policy2str(uint32_t eff) {
  switch (eff) {
    case QIO_EFF_FIXED: return "fixed";
    case QIO_EFF_HIGH: return "high";
    case QIO_EFF_FAIR: return "fair";
    case QIO_EFF_LOW: return "low";
    default: QIO_LOG(1, "Unknown transfer policy %d", static_cast<int>(eff)); return "unknown";
  }
}

void opts_init(quib_opts* o, const quib_opts* src, const char* prefix) {
  // Overwrites whatever was there without freeing it, so a store already in use has to go through
  // opts_fini first.
  memset(o, 0, sizeof *o);
  if (src)
    opts_clone_to(src, o, prefix);
  else
    init_values(o, prefix);
}

int opts_clone_to(const quib_opts* src, quib_opts* dst, const char* prefix) {
  *dst = *src;
  // The assignment above copied every pointer as it was. The lines from here on give dst texts of
  // its own; without them both stores would free the same memory in opts_fini. set_mask came along
  // too, so an option set in src counts as set in dst. Earlier content of dst is overwritten, not
  // freed.
  dst->prefix = prefix;
  dst->bindaddr = dup_or_null(src->bindaddr);
  dst->dtls_key = dup_or_null(src->dtls_key);
  dst->dtls_certificate = dup_or_null(src->dtls_certificate);
  dst->dtls_ciphers = dup_or_null(src->dtls_ciphers);
  dst->dtls_cert_chain = dup_or_null(src->dtls_cert_chain);
  dst->dtls_ca = dup_or_null(src->dtls_ca);
  dst->dtls_verify_host = dup_or_null(src->dtls_verify_host);
  quibio_conf_dup_dynamic(&dst->conf, &src->conf);
  // A clone source is never negotiated; should one be, the copy still
  // must not share its records or cipher contexts.
  dst->proposal = nullptr;
  dst->offer = nullptr;
  dst->sec.enc_ctx = nullptr;
  dst->sec.dec_ctx = nullptr;
  // The flags describe negotiated records, and the copy has none.
  dst->nego_flags = 0;
  return 0;
}

void opts_fini(quib_opts* o) {
  // Releases what the store points to but not the store itself, so it also suits one embedded in
  // another object; opts_dispose adds the free for a heap store.
  if (!o) return;
  free_text(o->bindaddr);
  quib_tlv_dispose(&o->offer);
  quib_tlv_dispose(&o->proposal);
  quib_sec_fini(&o->sec);
  free_text(o->dtls_key);
  free_text(o->dtls_certificate);
  free_text(o->dtls_ciphers);
  free_text(o->dtls_cert_chain);
  free_text(o->dtls_ca);
  free_text(o->dtls_verify_host);
  quibio_conf_fini(&o->conf);
}

// Returns null when memory runs out. calloc provides the zero fill that init_values depends on,
// and the result must be released with opts_dispose.
quib_opts* opts_create(void) {
  auto* o = static_cast<quib_opts*>(calloc(1, sizeof(quib_opts)));
  if (o) init_values(o, nullptr);
  return o;
}

// Only for stores from opts_create, since it ends in free. It also clears the caller's pointer, so
// a second call does nothing.
void opts_dispose(quib_opts** o) {
  if (!o || !*o) return;
  opts_fini(*o);
  free(*o);
  *o = nullptr;
}

int opts_isset(const quib_opts* o, int id) {
  // The range test comes first because the shift is valid only for 0 to 63. The acquire load pairs
  // with the release updates of the mask: whoever sees a bit also sees the value stored before it.
  return id >= 0 && id < 64 && (__atomic_load_n(&o->set_mask, __ATOMIC_ACQUIRE) & bit(id)) != 0;
}

uint32_t opts_role(const quib_opts* o) { return opts_isset(o, QIO_OPT_ROLE) ? o->role : QIO_ROLE_CLIENT; }

// The role field counts only when its bit is set, so a store whose role was never chosen is not a
// server's.
int opts_is_server(const quib_opts* o) { return opts_isset(o, QIO_OPT_ROLE) && o->role != QIO_ROLE_CLIENT; }

void opts_take_server_role(quib_opts* o) {
  // A role chosen explicitly wins, even when it is client.
  if (opts_isset(o, QIO_OPT_ROLE)) return;
  o->role = QIO_ROLE_SERVER;
  // Sets the bit directly because opts_set would refuse the role once a proposal is held.
  __atomic_fetch_or(&o->set_mask, bit(QIO_OPT_ROLE), __ATOMIC_RELEASE);
  QIO_LOG(4, "%ssetopt role:server(%d)", QIO_PFX(o->prefix), QIO_ROLE_SERVER);
}

void opts_forget_negotiation(quib_opts* o) {
  // opts_set tests these two pointers to decide whether the store is closed, so both records have
  // to go before options are accepted again.
  quib_tlv_dispose(&o->proposal);
  quib_tlv_dispose(&o->offer);
  o->nego_flags = 0;
  if (!opts_isset(o, QIO_OPT_UUID)) o->uuid[0] = '\0';
  __atomic_fetch_and(&o->set_mask, ~bit(QIO_OPT_OFFER), __ATOMIC_RELEASE);
}

// Order matters: arguments, then the late refusal, the id and the width, and only then the case
// for the option. A case that stores its value breaks out to the end, where the bit is set; a
// return skips that. A new numeric option needs an entry in value_width besides its case here, and
// one in opts_get to be readable.
int opts_set(quib_error_ctx* ctx, quib_opts* o, int id, const void* value, int32_t len) {
  const char* pfx = QIO_PFX(o->prefix);
  if (!value || len <= 0) {
    QIO_LOG(1, "%ssetopt bad argument", pfx);
    return EINVAL;
  }
  // While a proposal is held, the only thing still accepted is the offer that answers it. Once an
  // offer is held, the next line refuses everything, a second offer included.
  if (o->proposal && id != QIO_OPT_OFFER) return refuse_late(ctx, "proposal", id);
  if (o->offer) return refuse_late(ctx, "offer", id);
  // These ids lie within the range or next to it but can't be set; they are refused without a log
  // line.
  if (id < 1 || id > QIO_OPT_MAX || id == 2 || id == QIO_OPT_RATE_CURRENT || id == QIO_OPT_STATS)
    return EINVAL;
  // A numeric value is read at its width: a shorter buffer is refused
  // rather than read past its end.
  const int32_t width = value_width(id);
  // Only a shorter buffer is refused. A port given in 2 bytes fails, while one in 8 bytes is read
  // from its first 4.
  if (width > len) {
    QIO_LOG(1, "%ssetopt bad argument", pfx);
    return EINVAL;
  }
  // Stays 0 for the 8-byte, text and record options, whose cases read value themselves. The signed
  // and unsigned views hold the same bits: -1 is 4294967295 as u32, so a check such as u32 > 3
  // refuses negative numbers as well.
  const int32_t s32 = width == 4 ? static_cast<int32_t>(rd32(value)) : 0;
  const uint32_t u32 = static_cast<uint32_t>(s32);
  // Compared over all 32 bits: 256 gives 1, where a plain cut to one byte would give 0.
  const uint8_t flag = u32 != 0;

  switch (id) {
    case QIO_OPT_UUID: {
      int rc = set_uuid(o, value, len);
      if (rc) return rc;
      break;
    }
    case QIO_OPT_CIPHER:
      if (u32 > 3) {
        QIO_LOG(1, "%ssetopt rejected cipher:%d", pfx, s32);
        return EINVAL;
      }
      o->cipher = static_cast<uint8_t>(u32);
      QIO_LOG(4, "%ssetopt cipher:%s", pfx, k_cipher_names[u32]);
      break;
    case QIO_OPT_BIND_PORT:
      // Checked before the narrowing to 16 bits, in which 65536 would turn into port 0.
      if (s32 < 1 || s32 > 65535) {
        QIO_LOG(1, "%ssetopt rejected port:%d", pfx, s32);
        return EINVAL;
      }
      o->bind_port = static_cast<uint16_t>(s32);
      QIO_LOG(4, "%ssetopt bind_port:%hu", pfx, o->bind_port);
      break;
    case QIO_OPT_DGRAM_SIZE:
      // A signed comparison, so a negative size is reported as below the minimum. Both limits, 296
      // and 10000, are themselves allowed.
      if (s32 < QIO_DGRAM_MIN) {
        QIO_LOG(1, "%ssetopt rejected dgram-size:%d < MIN:%d", pfx, s32, QIO_DGRAM_MIN);
        return EINVAL;
      }
      if (s32 > QIO_DGRAM_MAX) {
        QIO_LOG(1, "%ssetopt rejected dgram-size:%d > MAX:%d", pfx, s32, QIO_DGRAM_MAX);
        return EINVAL;
      }
      o->dgram_sz = u32;
      break;
    case QIO_OPT_RATE:
    // Known ids with nothing behind them: the caller gets EUNIMPL rather than EINVAL, and the
    // option stays unset.
    case 17: return EUNIMPL;
    case QIO_OPT_RATE_TARGET:
      o->rate.target = rd64(value);
      QIO_LOG(4, "%ssetopt rate-target:%llu", pfx, static_cast<unsigned long long>(o->rate.target));
      break;
    case QIO_OPT_RATE_TARGET_LOCK:
      o->rate.target_lock = flag;
      QIO_LOG(4, "%ssetopt rate-target-lock:%d", pfx, flag);
      break;
    case QIO_OPT_RATE_MIN:
      o->rate.min = rd64(value);
      QIO_LOG(4, "%ssetopt rate-min:%llu", pfx, static_cast<unsigned long long>(o->rate.min));
      break;
    case QIO_OPT_RATE_MIN_LOCK:
      o->rate.min_lock = flag;
      QIO_LOG(4, "%ssetopt rate-min-lock:%d", pfx, flag);
      break;
    case QIO_OPT_RATE_POLICY:
      // Has to come before policy_expand, which would only log an unknown policy and change
      // nothing, leaving the option marked as set.
      if (!eff_policy_ok(u32)) {
        QIO_LOG(1, "%ssetopt rejected rate-policy:%d", pfx, s32);
        return EINVAL;
      }
      policy_expand(u32, &o->rate.policy, &o->rate.priority);
      // A new store has priority 0, which policy_expand keeps for fixed and low. Setting option 11
      // to 0 on such a store therefore ends with the fixed policy and priority 2.
      if (o->rate.priority == 0) o->rate.priority = 2;
      QIO_LOG(4, "%ssetopt rate-policy:%s", pfx, quib_eff_policy2str(u32));
      break;
    case QIO_OPT_RATE_POLICY_LOCK:
      o->rate.policy_lock = flag;
      QIO_LOG(4, "%ssetopt rate-policy-lock:%d", pfx, flag);
      break;
    case QIO_OPT_RATE_AGGRESSIVENESS:
      o->rate.aggressiveness = u32;
      QIO_LOG(4, "%ssetopt rate-aggressiveness:%d", pfx, s32);
      break;
    case QIO_OPT_RATE_TARGET_QUEUE:
      o->rate.target_queue_mode = static_cast<uint8_t>(u32);
      QIO_LOG(4, "%ssetopt rate-target_queue:%d", pfx, o->rate.target_queue_mode);
      break;
    case QIO_OPT_RATE_RTT_PREDICTOR:
      if (u32 > kPredictorMax) {
        QIO_LOG(1, "%ssetopt rejected rate-rtt_predictor:%d", pfx, s32);
        return EINVAL;
      }
      o->rate.rtt_predictor = static_cast<uint8_t>(u32);
      QIO_LOG(4, "%ssetopt rate-rtt_predictor:%s", pfx, k_pred_names[u32]);
      // 0 means unset, so the bit is cleared and the function returns here; breaking out would set
      // the bit again at the end. opts_get then answers ENOENT.
      if (u32 == 0) {
        __atomic_fetch_and(&o->set_mask, ~bit(id), __ATOMIC_RELEASE);
        return 0;
      }
      break;
    case QIO_OPT_BWMEAS:
      if (s32 < 0 || s32 > 2) {
        QIO_LOG(1, "%ssetopt rejected bwmeas:%d", pfx, s32);
        return EINVAL;
      }
      o->bwmeas = static_cast<uint8_t>(s32);
      QIO_LOG(1, "%ssetopt bwmeas:%s", pfx, k_bwmeas_names[s32]);
      break;
    case QIO_OPT_CONF: {
      // The record is taken as a whole structure, so its size must match exactly, unlike numeric
      // options, where a longer buffer passes.
      if (static_cast<size_t>(len) != sizeof(quibio_conf)) {
        QIO_LOG(1, "%ssetopt rejected conf (wrong size, expect=%zu got=%zu)", pfx, sizeof(quibio_conf),
                static_cast<size_t>(len));
        return EINVAL;
      }
      const auto* conf = static_cast<const quibio_conf*>(value);
      // Checked before the old record is released, so a refused one leaves the current
      // configuration as it was.
      int rc = quibio_conf_check(conf, o->prefix);
      if (rc) return rc;
      quibio_conf_fini(&o->conf);
      quibio_conf_copy(&o->conf, conf);
      break;
    }
    case QIO_OPT_BINDADDR: {
      int rc = set_text(o, o->bindaddr, value, len, "%ssetopt bindaddr:%s", false);
      if (rc) return rc;
      break;
    }
    case QIO_OPT_PROPOSAL:
    case QIO_OPT_OFFER: {
      // On an error the store is unchanged and the bit for 20 or 21 stays clear. The checks at the
      // top let a proposal through only when neither record is held.
      int rc = opts_apply_record(o, id, value, len);
      if (rc) return rc;
      break;
    }
    case QIO_OPT_PROBE_RATE:
      if (s32 < 1) {
        QIO_LOG(1, "%ssetopt rejected probe rate:%dkbps", pfx, s32);
        return EINVAL;
      }
      o->probe_rate_kbps = u32;
      QIO_LOG(4, "%ssetopt probe_rate:%ukbps", pfx, o->probe_rate_kbps);
      break;
    case QIO_OPT_PORT_RANGE:
      if (s32 < 0) {
        QIO_LOG(1, "%ssetopt rejected port range < 0:%d", pfx, s32);
        return EINVAL;
      }
      // 0 is a valid range, and the upper limit keeps the value within the 16-bit field.
      if (s32 > 10000) {
        QIO_LOG(1, "%ssetopt rejected port range > MAX=%d:%d", pfx, 10000, s32);
        return EINVAL;
      }
      o->port_range = static_cast<uint16_t>(s32);
      QIO_LOG(4, "%ssetopt port_range:%d", pfx, s32);
      break;
    case QIO_OPT_PORT_REUSE:
      o->port_reuse = flag;
      QIO_LOG(4, "%ssetopt port_reuse:%d", pfx, flag);
      break;
    case QIO_OPT_LOG_STATS_INTERVAL:
      if (s32 < QIO_STATS_INTERVAL_MIN || s32 > QIO_STATS_INTERVAL_MAX) {
        QIO_LOG(1, "%ssetopt rejected log stats interval:%d", pfx, s32);
        return EINVAL;
      }
      o->log_stats_interval = u32;
      QIO_LOG(4, "%ssetopt log_stats_interval:%u", pfx, u32);
      break;
    case QIO_OPT_ROLE:
      if (u32 != QIO_ROLE_SERVER && u32 != QIO_ROLE_CLIENT) {
        QIO_LOG(1, "%ssetopt rejected role \"%d\"", pfx, s32);
        return EINVAL;
      }
      o->role = u32;
      QIO_LOG(4, "%ssetopt role:%s(%d)", pfx, u32 == QIO_ROLE_SERVER ? "server" : "client", s32);
      break;
    case QIO_OPT_BINFMT:
      if (u32 > 1) {
        QIO_LOG(1, "%ssetopt rejected binfmt \"%d\"", pfx, s32);
        return EINVAL;
      }
      o->binfmt = u32;
      QIO_LOG(4, "%ssetopt binfmt:%s(%d)", pfx, u32 ? "base64url" : "raw", s32);
      break;
    case QIO_OPT_DTLS_ENABLED:
      o->dtls_enabled = flag;
      QIO_LOG(4, "%ssetopt dtls-enabled:%d", pfx, flag);
      break;
    case QIO_OPT_DTLS_CERTIFICATE:
    case QIO_OPT_DTLS_KEY:
    case QIO_OPT_DTLS_CIPHERS:
    case QIO_OPT_DTLS_CERT_CHAIN:
    case QIO_OPT_DTLS_CA: {
      static const char* const fmts[] = {"%ssetopt dtls_certificate:%s", "%ssetopt dtls.key:%s",
                                         "%ssetopt dtls.ciphers:%s", "%ssetopt dtls.cert_chain:%s",
                                         "%ssetopt dtls.ca:%s"};
      char** fields[] = {&o->dtls_certificate, &o->dtls_key, &o->dtls_ciphers, &o->dtls_cert_chain,
                         &o->dtls_ca};
      // The offset picks from both arrays, so the five ids must be consecutive in the order
      // certificate, key, ciphers, chain, CA, and both arrays must keep that order. The key has to
      // come out as 1.
      int i = id - QIO_OPT_DTLS_CERTIFICATE;
      int rc = set_text(o, *fields[i], value, len, fmts[i], id == QIO_OPT_DTLS_KEY);
      if (rc) return rc;
      break;
    }
    case QIO_OPT_DTLS_VERIFY_HOST:
      // An empty name would switch the check off silently.
      if (strnlen(static_cast<const char*>(value), static_cast<size_t>(len)) == 0) {
        QIO_LOG(1, "%ssetopt rejected dtls.verify_host: empty", pfx);
        return EINVAL;
      }
      {
        int rc = set_text(o, o->dtls_verify_host, value, len, "%ssetopt dtls.verify_host:%s", false);
        if (rc) return rc;
      }
      break;
    case QIO_OPT_DELAY:
      if (s32 < 0 || s32 > 2000) {
        QIO_LOG(1, "%ssetopt rejected delay:%d valid range(0<=delay<=2000)", pfx, s32);
        return EINVAL;
      }
      o->delay = u32;
      QIO_LOG(4, "%ssetopt delay:%u", pfx, u32);
      break;
    case QIO_OPT_RX_LOSS:
    case QIO_OPT_TX_LOSS: {
      const bool rx = id == QIO_OPT_RX_LOSS;
      // A percentage with 99 as the highest value; a loss of 100 is refused.
      if (s32 < 0 || s32 >= 100) {
        QIO_LOG(1, rx ? "%ssetopt rejected rx loss:%d" : "%ssetopt rejected tx loss:%d", pfx, s32);
        return EINVAL;
      }
      (rx ? o->rx_loss : o->tx_loss) = u32;
      QIO_LOG(4, rx ? "%ssetopt rx_loss:%u%%" : "%ssetopt tx_loss:%u%%", pfx, u32);
      break;
    }
    case QIO_OPT_VIOS:
      if (len != static_cast<int32_t>(sizeof o->vios)) {
        QIO_LOG(1, "%ssetopt rejected vios (wrong size expected=%zu, TAG(opts), got=%zu)", pfx,
                sizeof o->vios, static_cast<size_t>(len));
        return EINVAL;
      }
      // Copies the two pointers only; what they point to remains the caller's.
      memcpy(o->vios, value, sizeof o->vios);
      break;
    case QIO_OPT_FILE_PASS_STRENGTH:
      if (len != static_cast<int32_t>(sizeof o->file_pass_strength)) return EINVAL;
      memcpy(o->file_pass_strength, value, sizeof o->file_pass_strength);
      break;
    default: return EINVAL;
  }
  // Done last and with release order, so that a reader who finds the bit through opts_isset also
  // finds the value.
  __atomic_fetch_or(&o->set_mask, bit(id), __ATOMIC_RELEASE);
  return 0;
}

int quibio_conf_check(const quibio_conf* c, const char* prefix) {
  // All checks below run through this one object, so their order decides which of several bad
  // fields is reported.
  ConfCheck k(prefix);
  check_rate_block(k, "rx.", c->rx);
  check_rate_block(k, "tx.", c->tx);
  // The port of a server's bind and of a connect address without one
  // whenever option 4 is unset: 0 names no port.
  k.require(c->server_port != 0, "", "server_port", c->server_port);
  // Handed on as int; a maximum of 0 means the built-in sizes.
  k.require(c->udp_buf_max <= INT32_MAX, "", "udp_buf_max", c->udp_buf_max);
  k.require(c->udp_buf_min <= INT32_MAX, "", "udp_buf_min", c->udp_buf_min);
  char note[40];
  // Prepared even when the check passes; require prints it only on a failure. The longest text is
  // 31 characters and fits.
  snprintf(note, sizeof note, " (above udp_buf_max %u)", c->udp_buf_max);
  // The two sizes are compared only when a maximum is given: a minimum of 65536 with maximum 0
  // passes, a minimum of 200000 with maximum 100000 is refused.
  k.require(c->udp_buf_max == 0 || c->udp_buf_min <= c->udp_buf_max, "", "udp_buf_min", c->udp_buf_min, note);
  k.require(
      c->log_stats_interval >= QIO_STATS_INTERVAL_MIN && c->log_stats_interval <= QIO_STATS_INTERVAL_MAX, "",
      "log_stats_interval", c->log_stats_interval);
  check_vlink_block(k, "vlink_rx.", c->vlink_rx);
  check_vlink_block(k, "vlink_tx.", c->vlink_tx);
  return k.result();
}

int opts_get(quib_opts* o, int id, void* value, int32_t* len) {
  if (id < 0 || id > QIO_OPT_MAX) return EINVAL;
  // Defaults are not reported: on a new store the rate target holds all ones, yet reading it gives
  // ENOENT until it has been set.
  if (!opts_isset(o, id)) return ENOENT;
  const quib_flow_params& r = o->rate;
  switch (id) {
    case QIO_OPT_UUID: return get_str(o->uuid, value, len);
    case QIO_OPT_CIPHER: return get32(len, o->cipher, value);
    case QIO_OPT_BIND_PORT: return get32(len, o->bind_port, value);
    case QIO_OPT_DGRAM_SIZE: return get32(len, o->dgram_sz, value);
    case QIO_OPT_RATE_TARGET: return get64(len, r.target, value);
    case QIO_OPT_RATE_TARGET_LOCK: return get32(len, r.target_lock != 0, value);
    case QIO_OPT_RATE_MIN: return get64(len, r.min, value);
    case QIO_OPT_RATE_MIN_LOCK: return get32(len, r.min_lock != 0, value);
    // The store keeps policy and priority apart; they are joined again into the number the
    // application passed in.
    case QIO_OPT_RATE_POLICY: return get32(len, policy_effective(r.policy, r.priority), value);
    case QIO_OPT_RATE_POLICY_LOCK: return get32(len, r.policy_lock != 0, value);
    case QIO_OPT_RATE_AGGRESSIVENESS: return get32(len, r.aggressiveness, value);
    case QIO_OPT_RATE_TARGET_QUEUE: return get32(len, r.target_queue_mode, value);
    case QIO_OPT_RATE_RTT_PREDICTOR: return get32(len, r.rtt_predictor, value);
    case QIO_OPT_BWMEAS:
    case QIO_OPT_PROBE_RATE:
    // These can be set but not read back, and the caller learns this through EUNIMPL.
    case QIO_OPT_BINFMT: return EUNIMPL;
    case QIO_OPT_BINDADDR: {
      const char* text = o->bindaddr ? o->bindaddr : "";
      size_t n = strlen(text);
      if (!value || !len || *len <= 0 || static_cast<size_t>(*len) <= n) return EBUFFER;
      memcpy(value, text, n + 1);
      *len = static_cast<int32_t>(n + 1);
      return 0;
    }
    case QIO_OPT_PORT_RANGE: return get32(len, o->port_range, value);
    case QIO_OPT_PORT_REUSE: return get32(len, o->port_reuse != 0, value);
    case QIO_OPT_ROLE: return get32(len, o->role, value);
    case QIO_OPT_DTLS_ENABLED: return get32(len, o->dtls_enabled != 0, value);
    case QIO_OPT_DTLS_CERTIFICATE: return get_str(o->dtls_certificate, value, len);
    case QIO_OPT_DTLS_KEY: return get_str(o->dtls_key, value, len);
    case QIO_OPT_DTLS_CIPHERS: return get_str(o->dtls_ciphers, value, len);
    case QIO_OPT_DTLS_CERT_CHAIN: return get_str(o->dtls_cert_chain, value, len);
    case QIO_OPT_DTLS_CA: return get_str(o->dtls_ca, value, len);
    case QIO_OPT_DTLS_VERIFY_HOST: return get_str(o->dtls_verify_host, value, len);
    case QIO_OPT_DELAY: return get32(len, o->delay, value);
    case QIO_OPT_RX_LOSS: return get32(len, o->rx_loss, value);
    case QIO_OPT_TX_LOSS: return get32(len, o->tx_loss, value);
    case QIO_OPT_FILE_PASS_STRENGTH:
      if (!value || !len || *len < 5) return EINVAL;
      memcpy(value, o->file_pass_strength, 5);
      *len = 5;
      return 0;
    // Also reached by options that are set but have no case above, such as the configuration
    // record.
    default: return EINVAL;
  }
}

}  // extern "C"
