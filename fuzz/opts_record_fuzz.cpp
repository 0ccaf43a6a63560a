// Fuzz target: a peer's negotiation record applied to an option store. The
// first byte picks the side: a server applies it as the client's proposal
// and builds its offer from it; a client applies it as the server's offer.
// Every setting derived from the store is then read, as a session would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_log.h"
#include "opts.h"
#include "quib_tlv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_platform_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x7FFFFFFF) return 0;
  const bool server = data[0] & 1;
  quib_opts o;
  opts_init(&o, nullptr, "fuzz ");
  uint32_t role = server ? QIO_ROLE_SERVER : QIO_ROLE_CLIENT;
  opts_set(nullptr, &o, QIO_OPT_ROLE, &role, sizeof role);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(4000);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!server) opts_proposal(&o);
  const int id = server ? QIO_OPT_PROPOSAL : QIO_OPT_OFFER;
  if (opts_apply_record(&o, id, data + 1, static_cast<int32_t>(size - 1)) == 0) {
    if (server) {
      if (quib_tlv* offer = opts_offer(&o, reinterpret_cast<const sockaddr*>(&local))) {
        int32_t need = quib_tlv_encode_rqsz(offer, QUIB_TLV_FMT_RAW);
        (void)need;
      }
    }
    (void)opts_uuid_str(&o);
    (void)opts_security_params(&o);
    (void)opts_peer_os(&o);
    (void)opts_peer_version(&o);
    (void)opts_dgram_sz(&o, 1492);
    (void)opts_cipher(&o);
    (void)opts_log_stats_interval(&o);
    quib_flow_params fp;
    opts_tx_rate_params(&fp, &o);
    opts_rx_rate_params(&fp, &o);
    opts_tx_rate_caps(&fp, &o);
    opts_rx_rate_caps(&fp, &o);
    quib_vlink_conf vc;
    opts_vlink_tx_local(&vc, &o);
    opts_vlink_rx_local(&vc, &o);
    opts_vlink_tx_remote(&vc, &o);
    opts_vlink_rx_remote(&vc, &o);
    sockaddr_storage peer{};
    opts_connect_peer(&peer, &o, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    // Every option reads back within its buffer.
    for (int opt = 0; opt < 64; ++opt) {
      uint8_t buf[512];
      int32_t len = sizeof buf;
      opts_get(&o, opt, buf, &len);
    }
  }
  opts_fini(&o);
  return 0;
}
