#pragma once
// In-memory configuration of one bridge: its session settings and its two
// ends. Plain values, header-only, so the relay sessions can read them without
// linking the gateway library. Built once per bridge (from gateway.toml or from
// a REST request), moved into the bridge and only read afterwards, from any
// thread. Loading and checking live in bridge_config_loader.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quibio/asio/format.h"
#include "quibio/asio/units.h"

namespace adaptio::s2s {

// Settings every relay session of a bridge copies at construction.
struct SessionConfig {
  // Size of each of the session's two relay buffers, bytes.
  quibio::asio::DataSize session_buffer_size{5242880};
  // Largest single write of the relay, bytes.
  quibio::asio::DataSize max_transfer_size{1048576};
  // Socket send/receive buffer sizes, bytes; unset leaves the system default.
  std::optional<quibio::asio::DataSize> send_buffer_size;
  std::optional<quibio::asio::DataSize> receive_buffer_size;
  // Pacing-rate cap of the sockets, bits per second.
  std::optional<quibio::asio::BitRate> max_pacing_rate;
  // TCP congestion-control algorithm name.
  std::optional<std::string> tcp_congestion;
  // Datagram-size option of quib upstream sockets, bytes.
  std::optional<std::uint16_t> udp_datagram_size;
};

}  // namespace adaptio::s2s

namespace quibio::gateway {

// Transport of one bridge end; the values travel in JSON and metric labels.
enum class Protocol : std::uint8_t { quib = 0, tcp = 1, udp = 2 };

// "tcp", "udp" or "quib" in any letter case. Throws std::logic_error
// "Unsupported protocol: <lower-cased text>" for anything else.
inline Protocol from_string(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "tcp") return Protocol::tcp;
  if (text == "udp") return Protocol::udp;
  if (text == "quib") return Protocol::quib;
  throw std::logic_error("Unsupported protocol: " + text);
}

// Upper-case name used in logs and metric labels: "QUIB", "TCP", "UDP".
inline std::string_view ToString(Protocol protocol) {
  switch (protocol) {
    case Protocol::quib: return "QUIB";
    case Protocol::tcp: return "TCP";
    case Protocol::udp: return "UDP";
  }
  return "QUIB";
}

// Default OpenSSL cipher list of a TLS end that names none.
inline constexpr const char* DEFAULT_TLS_CIPHER_LIST =
    "ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES256:ECDH+AES128:!aNULL:!SHA1:!AESCCM";

// The part common to both ends of a bridge. TLS paths are already resolved
// against the configuration directory; they stay empty unless tls_enabled.
struct AbutmentConfig {
  std::vector<std::uint16_t> ports;  // configuration order, duplicates kept
  Protocol protocol = Protocol::quib;
  bool tls_enabled = false;
  std::string certificate;
  std::string cert_key;
  std::string cert_chain;
  std::string verify;  // CA file that verifies the peer
  std::string cipher_list;
};

// The listening end.
struct LocalAbutmentConfig : AbutmentConfig {
  std::string bind_address;
  // UDP end only: each datagram travels behind its 2-byte length.
  bool dgp_enabled = true;
  // TCP lanes answer an HTTP CONNECT request first.
  bool http_proxy_enabled = false;
};

// The connecting end.
struct ForwardAbutmentConfig : AbutmentConfig {
  // Local address upstream sockets bind to before connecting.
  std::optional<std::string> bind_address;
  std::vector<std::string> hosts;  // configuration order
  // The TLS server's certificate must match hosts.front(); the loader
  // guarantees hosts is not empty when this is set.
  bool host_verify_enabled = false;
};

struct BridgeConfig {
  std::string id;    // assigned by the registry
  std::string name;  // may be empty until the registry names the bridge
  adaptio::s2s::SessionConfig session;
  LocalAbutmentConfig local;
  ForwardAbutmentConfig forward;
};

}  // namespace quibio::gateway

// Protocol prints as a string field: fill, alignment, width and precision apply.
template <>
struct fmt::formatter<quibio::gateway::Protocol> : quibio::asio::StringFieldFormatter {
  auto format(quibio::gateway::Protocol protocol, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quibio::gateway::ToString(protocol), ctx);
  }
};

// "{session_buffer_size: 5.00 MB, max_transfer_size: 1.00 MB, ...}", unset
// optional settings as null.
template <>
struct fmt::formatter<adaptio::s2s::SessionConfig> : quibio::asio::StringFieldFormatter {
  auto format(const adaptio::s2s::SessionConfig& config, format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{session_buffer_size: {}, max_transfer_size: {}, send_buffer_size: {}, "
                          "receive_buffer_size: {}, max_pacing_rate: {}, tcp_congestion: {}, "
                          "udp_datagram_size: {}}}",
                          config.session_buffer_size, config.max_transfer_size, config.send_buffer_size,
                          config.receive_buffer_size, config.max_pacing_rate, config.tcp_congestion,
                          config.udp_datagram_size);
  }
};
