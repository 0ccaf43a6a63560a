// TLS contexts of bridge ends. Logs each file it loads on the default logger.
// Runs on the bridge-constructing thread (start-up or a REST handler).
// Outside input: PEM files named in the configuration.
#include "quibio/gateway/tls_context.h"

#include <stdexcept>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>

#include "quibio/gateway/bridge_config_checks.h"

namespace quibio::gateway {

using namespace abutment_tags;

void LoadBaseTLSContext(boost::asio::ssl::context& context, const AbutmentConfig& end,
                        const std::string& name, AbutmentType type) {
  spdlog::info("{}: Loading {:>7}.{:<10} = {}", name, type, TLS_CERT_CHAIN_TAG, end.cert_chain);
  context.use_certificate_chain_file(end.cert_chain);
  spdlog::info("{}: Loading {:>7}.{:<10} = {}", name, type, TLS_CERT_KEY_TAG, end.cert_key);
  context.use_private_key_file(end.cert_key, boost::asio::ssl::context::pem);
  spdlog::info("{}: Adding default verify paths", name);
  context.set_default_verify_paths();
  if (!end.verify.empty()) {
    spdlog::info("{}: Loading {:>7}.{:<10} = {}", name, type, TLS_VERIFY_TAG, end.verify);
    context.load_verify_file(end.verify);
  } else {
    spdlog::info("{}: No {:>7}.{:<10} defined. Only default verify paths will be used", name, type,
                 TLS_VERIFY_TAG);
  }
  if (SSL_CTX_set_cipher_list(context.native_handle(), end.cipher_list.c_str()) == 0) {
    throw std::runtime_error(fmt::format("Could not set cipher list: {}", end.cipher_list));
  }
}

void LoadTLSContext(boost::asio::ssl::context& context, const LocalAbutmentConfig& local,
                    const std::string& name) {
  LoadBaseTLSContext(context, local, name, AbutmentType::local);
  context.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
}

void LoadTLSContext(boost::asio::ssl::context& context, const ForwardAbutmentConfig& forward,
                    const std::string& name) {
  // Checked before anything is loaded: the name check needs a first host.
  if (forward.host_verify_enabled && forward.hosts.empty()) {
    throw ValidationException(name, AbutmentType::forward, TLS_HOST_VERIFY_ENABLED_TAG,
                              "needs at least one host to verify");
  }
  LoadBaseTLSContext(context, forward, name, AbutmentType::forward);
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  if (forward.host_verify_enabled) {
    const std::string& host = forward.hosts.front();
    spdlog::info("{}: {:>7}.{:<10}. TLS host name verification (RFC 6125) enabled (host={})", name,
                 AbutmentType::forward, TLS_HOST_VERIFY_ENABLED_TAG, host);
    // In the context's verification parameters, which every TLS stream copies
    // when it is made: a handshake still running after its bridge (and this
    // context) went away keeps the check, and no callback is left to free.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.native_handle());
    boost::system::error_code not_address;
    boost::asio::ip::make_address(host, not_address);
    const int set = not_address ? X509_VERIFY_PARAM_set1_host(param, host.data(), host.size())
                                : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (set != 1) throw std::runtime_error(fmt::format("Could not set the host to verify: {}", host));
  }
}

}  // namespace quibio::gateway
