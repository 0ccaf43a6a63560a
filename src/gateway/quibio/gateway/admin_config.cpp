// Checks and loading of the `admin` table and its `basic_auth` and `oauth2`
// sub-tables. Start-up thread only. Outside input: the parsed TOML table and
// the key file paths named in it.
#include "quibio/gateway/admin_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string_view>

#include "quibio/gateway/config_errors.h"

namespace quibio::gateway {

namespace {

// An absent key and a value of another type both come back empty from get_as, so either one counts
// as "not true". A switch read this way is off unless the file says true.
bool IsTrue(const std::shared_ptr<cpptoml::table>& table, const std::string& key) {
  auto value = table->get_as<bool>(key);
  return value && *value;
}

// Not the opposite of IsTrue: for an absent or non-boolean value both return false. It serves
// tls_enabled, which is on by default, so only a literal false turns TLS off and tls_enabled =
// "false" (a string) leaves it on.
bool IsFalse(const std::shared_ptr<cpptoml::table>& table, const std::string& key) {
  auto value = table->get_as<bool>(key);
  return value && !*value;
}

// The fallback also replaces a value that is not a string, so a caller that must refuse a wrong
// type has to check it first. A present but empty string is returned as it is.
std::string StringOr(const std::shared_ptr<cpptoml::table>& table, const std::string& key,
                     std::string fallback = {}) {
  auto value = table->get_as<std::string>(key);
  return value ? *value : fallback;
}

template <std::size_t N>
void CheckKeys(const std::shared_ptr<cpptoml::table>& table, const std::string& section,
               const std::array<std::string_view, N>& valid_keys, std::string_view message) {
  // Stops at the first key that is not listed. Without this a misspelt key would be ignored and
  // its setting would quietly keep the default.
  for (const auto& [key, value] : *table) {
    if (std::find(valid_keys.begin(), valid_keys.end(), key) == valid_keys.end()) {
      throw ValidationException(section, key, message);
    }
  }
}

void CheckNonEmptyString(const std::shared_ptr<cpptoml::table>& table, const std::string& section,
                         const std::string& key) {
  // Absent, not a string and "" all end up as the empty string here, so the three cases share one
  // message.
  if (StringOr(table, key).empty()) throw ValidationException(section, key, "has to be defined");
}

// The REST server reads a port text the way std::stoi does and narrows it to
// 16 bits, so "70000" would silently listen on 4464. True when the text
// starts with a number (after blanks and a sign) outside 0..65535.
bool IsOutOfRangePortText(std::string_view text) {
  // The cast to unsigned char matters where char is signed: isspace is undefined for negative
  // values, which bytes above 127 would give.
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  // Either sign is stepped over, but only '-' sets the flag.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  std::uint64_t value = 0;
  bool digits = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    digits = true;
    // Capping at 100000 keeps the product from overflowing however long the text is: the largest
    // intermediate value is 100000 * 10 + 9. Once capped, further digits leave it at 100000, still
    // above 65535.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[pos] - '0'), 100000);
  }
  // "70000" and "-1" give true, "-0" and "00080" give false. A text without leading digits, such
  // as "http", also gives false and is left for later use as it stands; characters after the
  // digits are not looked at.
  return digits && ((negative && value != 0) || value > 65535);
}

// A sub-table that some enabled route relies on; a value of another type
// must not be read as a table.
std::shared_ptr<cpptoml::table> SubTable(const std::shared_ptr<cpptoml::table>& table,
                                         const std::string& section, const std::string& key) {
  // get_table gives null for a value that is not a table, which would otherwise be dereferenced by
  // the loaders.
  auto sub = table->get_table(key);
  if (!sub) throw ValidationException(section, key, "is not defined as a table");
  return sub;
}

void CheckKeyFile(const std::filesystem::path& path, const std::string& section, const std::string& key) {
  // Not found (also for a missing directory on the way) is reported as such;
  // any other failure of the query throws filesystem_error.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path))) {
    throw ValidationException(section, key, "could not be found");
  }
}

}  // namespace

// The enabled flags have to be tested too, because LoadAdminConfig fills in prometheus_auth =
// "basic" even when metrics are off. An empty auth setting therefore never makes basic
// authentication active by itself.
bool AdminConfig::IsBasicActive() const {
  return (prometheus_enabled && prometheus_auth == "basic") || (rest_api_enabled && rest_api_auth == "basic");
}

bool AdminConfig::IsOauth2Active() const { return rest_api_enabled && rest_api_auth == "oauth2"; }

// Throws at the first fault and leaves the table unchanged. For basic_auth and oauth2 it checks
// only presence; their contents are checked by their own loaders, once a route group is known to
// use them.
void ValidateAdminTOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section) {
  static constexpr std::array<std::string_view, 10> VALID_KEYS = {"bind_address",       "port",
                                                                  "tls_enabled",        "cert_chain",
                                                                  "prometheus_enabled", "prometheus_auth",
                                                                  "rest_api_enabled",   "rest_api_auth",
                                                                  "basic_auth",         "oauth2"};
  CheckKeys(table, section, VALID_KEYS, "is not a valid admin-level config key");

  // StringOr would turn a value of another type into DEFAULT_HOST, so the server would listen
  // somewhere the file did not ask for.
  if (table->contains("bind_address") && !table->get_as<std::string>("bind_address")) {
    throw ValidationException(section, "bind_address", "is not defined as a string");
  }
  if (auto bind = table->get_as<std::string>("bind_address")) {
    if (const auto at = FindControlCharacter(*bind); at != std::string::npos) {
      throw ValidationException(section, "bind_address",
                                "holds the control character " + DescribeControlCharacter(*bind, at));
    }
  }
  if (table->contains("port")) {
    // A TOML value has one type, so at most one of these two is set; neither is set for a boolean
    // or an array, for instance.
    auto number = table->get_as<std::int64_t>("port");
    auto text = table->get_as<std::string>("port");
    if (!number && !text) {
      throw ValidationException(
          section, "port", "is not defined as an integer (i.e port = 8080) or string (i.e. port = \"8080\")");
    }
    // An integer out of range gets the message of the same number as text.
    if ((text && IsOutOfRangePortText(*text)) || (number && (*number < 0 || *number > 65535))) {
      throw ValidationException(section, "port", "is not a port number between 0 and 65535");
    }
  }
  if (IsTrue(table, "prometheus_enabled")) {
    if (!is_qualified_of_type_and_values<std::string>(table, "prometheus_auth", {"basic", "none"})) {
      throw ValidationException(section, "prometheus_auth",
                                "is not defined as a string (i.e prometheus_auth = \"basic\")");
    }
    // The same default as at load is applied, so prometheus_enabled = true without prometheus_auth
    // still calls for a basic_auth table.
    if (StringOr(table, "prometheus_auth", DEFAULT_PROMETHEUS_AUTH) == "basic" &&
        !table->contains("basic_auth")) {
      throw ValidationException(section, "basic_auth", "has to be defined if prometheus_auth=\"basic\"");
    }
  }
  if (IsTrue(table, "rest_api_enabled")) {
    if (!is_qualified_of_type_and_values<std::string>(table, "rest_api_auth", {"basic", "none", "oauth2"})) {
      throw ValidationException(section, "rest_api_auth",
                                "is not defined as a string (i.e rest_api_auth = \"oauth2\")");
    }
    // With rest_api_auth absent this is "oauth2", so merely enabling the REST API requires an
    // oauth2 table.
    const auto auth = StringOr(table, "rest_api_auth", DEFAULT_REST_API_AUTH);
    if (auth == "oauth2" && !table->contains("oauth2")) {
      throw ValidationException(section, "oauth2", "has to be defined if rest_api_auth=\"oauth2\"");
    }
    if (auth == "basic" && !table->contains("basic_auth")) {
      throw ValidationException(section, "basic_auth", "has to be defined if rest_api_auth=\"basic\"");
    }
  }
  // Must stay the same condition as the one that sets tls_enabled in LoadAdminConfig, so that TLS
  // is never switched on without a cert_chain key.
  if (!IsFalse(table, "tls_enabled") && !table->contains("cert_chain")) {
    throw ValidationException(section, "cert_chain", "has to be defined");
  }
}

void ValidateBasicAuthTOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section) {
  static constexpr std::array<std::string_view, 2> VALID_KEYS = {"username", "password_digest"};
  CheckKeys(table, section, VALID_KEYS, "is not a valid basic_auth-level config key");
  CheckNonEmptyString(table, section, "username");
  // Only emptiness is tested; the layout of the digest is not examined here.
  CheckNonEmptyString(table, section, "password_digest");
}

void ValidateOAuth2TOML(const std::shared_ptr<cpptoml::table>& table, const std::string& section) {
  static constexpr std::array<std::string_view, 4> VALID_KEYS = {"client_id", "jwt_grant_enabled",
                                                                 "jwt_verification_key", "jwt_signing_key"};
  CheckKeys(table, section, VALID_KEYS, "is not a valid oauth2-level config key");
  CheckNonEmptyString(table, section, "client_id");
  // Both keys are required even when jwt_grant_enabled is false or absent.
  CheckNonEmptyString(table, section, "jwt_verification_key");
  CheckNonEmptyString(table, section, "jwt_signing_key");
}

void LoadBasicAuthConfig(BasicAuthConfig& config, const std::shared_ptr<cpptoml::table>& table,
                         const std::string& section) {
  // Validation comes before the assignments, so a throw leaves config untouched.
  ValidateBasicAuthTOML(table, section);
  config.username = StringOr(table, "username");
  config.password_digest = StringOr(table, "password_digest");
}

void LoadOAuth2Config(OAuth2Config& config, const std::shared_ptr<cpptoml::table>& table,
                      const std::filesystem::path& directory, const std::string& section) {
  ValidateOAuth2TOML(table, section);
  config.client_id = StringOr(table, "client_id");
  config.jwt_grant_enabled = IsTrue(table, "jwt_grant_enabled");
  config.jwt_verification_key = GetFsPath(table, directory, "jwt_verification_key", "");
  config.jwt_signing_key = GetFsPath(table, directory, "jwt_signing_key", "");
  // The checks run on the paths GetFsPath returned, not on the raw text from the file. When one
  // throws, config is already filled in; LoadAdminConfig drops its local object in that case.
  CheckKeyFile(config.jwt_verification_key, section, "jwt_verification_key");
  CheckKeyFile(config.jwt_signing_key, section, "jwt_signing_key");
}

AdminConfig LoadAdminConfig(const std::shared_ptr<cpptoml::table>& table,
                            const std::filesystem::path& directory, const std::string& section) {
  // Has to come first: the reads below replace wrong types with defaults instead of reporting
  // them.
  ValidateAdminTOML(table, section);
  AdminConfig config;
  config.bind_address = StringOr(table, "bind_address", DEFAULT_HOST);
  config.port = DEFAULT_PORT;
  // Text is kept exactly as written, while an integer becomes its decimal form: port = 9090 and
  // port = "9090" both store "9090".
  if (auto text = table->get_as<std::string>("port")) {
    config.port = *text;
  } else if (auto port = table->get_as<std::int64_t>("port")) {
    config.port = std::to_string(*port);
  }
  config.prometheus_enabled = IsTrue(table, "prometheus_enabled");
  config.prometheus_auth = StringOr(table, "prometheus_auth", DEFAULT_PROMETHEUS_AUTH);
  config.rest_api_enabled = IsTrue(table, "rest_api_enabled");
  config.rest_api_auth = StringOr(table, "rest_api_auth", DEFAULT_REST_API_AUTH);
  config.tls_enabled = !IsFalse(table, "tls_enabled");
  // With TLS off, cert_chain stays empty even if the file sets it.
  if (config.tls_enabled) config.cert_chain = GetFsPath(table, directory, "cert_chain", "");

  // Needs the enabled flags and auth names assigned above. A basic_auth table that no enabled
  // route group uses is skipped, so its contents are neither checked nor loaded.
  if (table->contains("basic_auth") && config.IsBasicActive()) {
    LoadBasicAuthConfig(config.basic_auth, SubTable(table, section, "basic_auth"), "basic_auth");
  }
  if (table->contains("oauth2") && config.IsOauth2Active()) {
    // The section passed on is "oauth2" rather than the admin section, so faults inside the
    // sub-table are reported under its own name.
    LoadOAuth2Config(config.oauth2, SubTable(table, section, "oauth2"), directory, "oauth2");
  }
  return config;
}

}  // namespace quibio::gateway
