// Loading of the `bridge` tables of gateway.toml into BridgeConfig records.
// Start-up thread only. Outside input: the parsed TOML tables.
#include "quibio/gateway/bridge_config_loader.h"

#include <cstdint>
#include <exception>
#include <optional>

#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/ports.h"

namespace quibio::gateway {

using namespace abutment_tags;

namespace {

// Fills a BridgeConfig from one TOML table: top-level keys first, then the local end, then the
// forward end. Each table passes its own TOML check before its keys are read, because the small
// string and flag readers turn a missing or mistyped value into a fallback without complaint. The
// bridge name is read early since it labels the errors that follow. Rules that span both ends run
// last, on the filled record.
std::string StringOr(const std::shared_ptr<cpptoml::table>& table, const std::string& key,
                     std::string fallback = {}) {
  auto value = table->get_as<std::string>(key);
  return value ? *value : fallback;
}

bool IsTrue(const std::shared_ptr<cpptoml::table>& table, const std::string& key) {
  auto value = table->get_as<bool>(key);
  return value && *value;
}

// A size setting that is present must parse; a silent fallback would hide a
// typo behind a buffer of the wrong size (or of none at all).
std::optional<quibio::asio::DataSize> ReadSize(const std::shared_ptr<cpptoml::table>& table,
                                               const std::string& key, const std::string& name) {
  if (!table->contains(key)) return std::nullopt;
  // A value that is not a TOML string, such as the bare number 5, reaches the parser as empty text
  // and not as 5.
  auto size = quibio::asio::ParseDataSize(StringOr(table, key));
  if (!size) {
    throw ValidationException(name, key,
                              "is not defined as a size with a unit (i.e. " + key + " = \"5 MB\")");
  }
  return size;
}

std::optional<quibio::asio::BitRate> ReadRate(const std::shared_ptr<cpptoml::table>& table,
                                              const std::string& key, const std::string& name) {
  if (!table->contains(key)) return std::nullopt;
  auto rate = quibio::asio::ParseBitRate(StringOr(table, key));
  if (!rate) {
    throw ValidationException(name, key,
                              "is not defined as a rate with a unit (i.e. " + key + " = \"100 Mbps\")");
  }
  return rate;
}

quibio::asio::DataSize ReadSizeOr(const std::shared_ptr<cpptoml::table>& table, const std::string& key,
                                  const std::string& name, quibio::asio::DataSize fallback) {
  auto size = ReadSize(table, key, name);
  return size ? *size : fallback;
}

std::shared_ptr<cpptoml::table> EndTable(const std::shared_ptr<cpptoml::table>& table, const std::string& key,
                                         const std::string& name) {
  if (!table->contains(key)) {
    throw ValidationException(name, key, "Missing (bridge." + key + ") definition");
  }
  // get_table gives null when the key holds something else, as in local = "x", so a wrong kind
  // gets its own message.
  auto end = table->get_table(key);
  if (!end) throw ValidationException(name, key, "is not defined as a table");
  return end;
}

}  // namespace

BridgeConfig LoadBridgeConfig(const std::shared_ptr<cpptoml::table>& table,
                              const std::filesystem::path& directory) {
  ValidateBridgeTOML(table, "");
  BridgeConfig config;
  config.name = StringOr(table, "name");
  auto& session = config.session;
  session.session_buffer_size =
      ReadSizeOr(table, "session_buffer_size", config.name, session.session_buffer_size);
  session.max_transfer_size = ReadSizeOr(table, "max_transfer_size", config.name, session.max_transfer_size);
  // These three have no default to pass: an absent key stores an empty optional.
  session.send_buffer_size = ReadSize(table, "send_buffer_size", config.name);
  session.receive_buffer_size = ReadSize(table, "receive_buffer_size", config.name);
  session.max_pacing_rate = ReadRate(table, "max_pacing_rate", config.name);
  if (table->contains("tcp_congestion")) session.tcp_congestion = StringOr(table, "tcp_congestion");
  // The library throws for an integer that does not fit, so 70000 ends the load and is never cut
  // down to 4464.
  if (auto size = table->get_as<std::uint16_t>("udp_datagram_size")) {
    session.udp_datagram_size = *size;
  }

  // The type of the first argument picks the overload. The local end loads first, so its fault is
  // the one reported when both ends have one.
  LoadAbutmentConfig(config.local, EndTable(table, "local", config.name), config.name, directory);
  LoadAbutmentConfig(config.forward, EndTable(table, "forward", config.name), config.name, directory);

  ValidateBridgeConfig(config);
  return config;
}

void LoadAbutmentConfig(LocalAbutmentConfig& local, const std::shared_ptr<cpptoml::table>& table,
                        const std::string& name, const std::filesystem::path& directory) {
  ValidateLocalAbutmentTOML(table, name);
  LoadBaseAbutmentConfig(local, table, AbutmentType::local, name, directory);
  local.bind_address = StringOr(table, BIND_ADDRESS_TAG);
  // The test is for presence, not for the value: false in the table is stored, and a missing key
  // keeps the default.
  if (auto dgp = table->get_as<bool>("dgp_enabled")) local.dgp_enabled = *dgp;
  if (auto proxy = table->get_as<bool>("http_proxy_enabled")) local.http_proxy_enabled = *proxy;
}

void LoadAbutmentConfig(ForwardAbutmentConfig& forward, const std::shared_ptr<cpptoml::table>& table,
                        const std::string& name, const std::filesystem::path& directory) {
  ValidateForwardAbutmentTOML(table, name);
  LoadBaseAbutmentConfig(forward, table, AbutmentType::forward, name, directory);
  if (auto bind = table->get_as<std::string>(BIND_ADDRESS_TAG)) forward.bind_address = *bind;
  if (auto hosts = get_qualified_array_or_val_of<std::string>(table, HOST_TAG)) {
    forward.hosts = *hosts;
  }
  // Unlike the optional flags of the local end, a missing key writes false here whatever the
  // default was.
  forward.host_verify_enabled = IsTrue(table, TLS_HOST_VERIFY_ENABLED_TAG);
}

void LoadBaseAbutmentConfig(AbutmentConfig& end, const std::shared_ptr<cpptoml::table>& table,
                            AbutmentType type, const std::string& name,
                            const std::filesystem::path& directory) {
  // Ports may be written as text or as an integer; both go to ParsePorts as text, so 8000 becomes
  // "8000". Reading 64 bits wide lets 70000 reach that parser too instead of failing inside the
  // library.
  std::string port_text;
  if (auto text = table->get_as<std::string>(PORT_TAG)) {
    port_text = *text;
  } else if (auto port = table->get_as<std::int64_t>(PORT_TAG)) {
    port_text = std::to_string(*port);
  }
  try {
    end.ports = ParsePorts(port_text);
  } catch (const std::exception& e) {
    throw ValidationException(name, type, PORT_TAG, e.what());
  }
  end.protocol = from_string(StringOr(table, PROTOCOL_TAG));
  end.tls_enabled = IsTrue(table, TLS_ENABLED_TAG);
  // With TLS off, paths and ciphers in the table are not read and the record keeps its own values.
  if (!end.tls_enabled) return;

  auto path = [&](const std::string& key) { return GetFsPath(table, directory, key, "").string(); };
  if (table->contains(TLS_CERT_KEY_TAG)) end.cert_key = path(TLS_CERT_KEY_TAG);
  if (table->contains("certificate")) {
    end.certificate = path("certificate");
    // One PEM file can hold both key and certificate. Without a key setting the certificate is
    // tried first and the chain only if the key is still empty: with certificate a.pem and chain
    // b.pem the key comes from a.pem.
    if (end.cert_key.empty()) end.cert_key = end.certificate;
  }
  if (table->contains(TLS_CERT_CHAIN_TAG)) {
    end.cert_chain = path(TLS_CERT_CHAIN_TAG);
    if (end.cert_key.empty()) end.cert_key = end.cert_chain;
  }
  if (table->contains(TLS_VERIFY_TAG)) end.verify = path(TLS_VERIFY_TAG);
  end.cipher_list = StringOr(table, "cipher_list", DEFAULT_TLS_CIPHER_LIST);
}

}  // namespace quibio::gateway
