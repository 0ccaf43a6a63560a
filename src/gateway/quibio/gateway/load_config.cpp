// Start-up configuration: gateway.toml, the logging file, FIPS mode and the
// install-layout helpers. Main thread only, before any event loop exists.
// Outside input: gateway.toml, the logging file and the OpenSSL file it names.
#include "quibio/gateway/load_config.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spdlog/spdlog.h>

#include "quibio/asio/logger.h"
#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/config_errors.h"
#include "quibio/gateway/logging_config.h"
#include "quibio/gateway/toml_file.h"
#include "quibio/gateway/version.h"

namespace quibio::gateway {
namespace {

// The error_code overload reports failure instead of throwing, so a path that is missing or cannot
// be examined simply counts as "not a regular file".
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// Order matters here: logging is set up before FIPS so that the FIPS messages reach the configured
// logger, and an exception from either step leaves the caller without a config.
std::shared_ptr<cpptoml::table> LoadConfig(const std::filesystem::path& file) {
  spdlog::default_logger()->set_pattern("[%^%l%$] %v", spdlog::pattern_time_type::local);
  spdlog::info("Loading gateway config file: {}", file.string());

  auto config = ReadTomlFile(file);
  const std::filesystem::path config_dir = file.parent_path();
  HandleDeprecatedLocalHost(config);

  const auto logging_file = GetFsPath(config, config_dir, "general.logging_config", "logging.toml");
  const bool has_logging_file = IsRegularFile(logging_file);
  if (has_logging_file) {
    spdlog::info("Loading logging config file: {}", logging_file.string());
    LoadLoggingConfig(logging_file);
    // Warnings and above are flushed at once, while lower levels may stay buffered for up to a
    // minute.
    spdlog::flush_on(spdlog::level::warn);
    spdlog::flush_every(std::chrono::minutes(1));
    // From here on the plain spdlog calls go to the "gateway" logger; the two "Loading" lines
    // above went to the previous default.
    spdlog::set_default_logger(quibio::asio::GetLogger("gateway"));
  } else {
    spdlog::info("No logging config file found at {}. Using default config", logging_file.string());
  }

  spdlog::info("Gateway version: {}", Version::ToString());
  spdlog::info("Gateway config : {}", std::filesystem::canonical(file).string());
  if (has_logging_file) {
    spdlog::info("Logging config : {}", std::filesystem::canonical(logging_file).string());
  }

  if (IsFIPSEnabled(config)) {
    SetupFIPS(GetFsPath(config, config_dir, "general.openssl_config", "openssl.cnf"));
  }
  return config;
}

// Opening the file only proves it is readable; OpenSSL parses it later, through the environment
// set below. Any failed check throws, so a normal return means the "fips" provider is available.
void SetupFIPS(const std::filesystem::path& openssl_config) {
  std::ifstream file{openssl_config};
  if (!file.is_open()) {
    throw Logged<std::runtime_error>("Failed to read {}", MakeAbsolute(openssl_config).string());
  }
  spdlog::info("OpenSSL config : {}", std::filesystem::canonical(openssl_config).string());

  // With the executable at /opt/q/bin/gateway this gives /opt/q/lib/ossl-modules.
  const auto modules = MakeAbsolute(GetInstallDirectory() / "lib/ossl-modules");
  spdlog::info("FIPS mode      : Enabled");
  spdlog::info("FIPS module    : {}", modules.string());

  // OpenSSL reads these variables when it initialises, so they must be set before the first call
  // that triggers that. Absolute paths keep them independent of the working directory.
  SetEnv("OPENSSL_CONF", MakeAbsolute(openssl_config).string());
  SetEnv("OPENSSL_MODULES", modules.string());
  spdlog::debug("OPENSSL_CONF   : {}", GetEnv("OPENSSL_CONF"));
  spdlog::debug("OPENSSL_MODULES: {}", GetEnv("OPENSSL_MODULES"));

  // This makes default algorithm fetches in the default library context (nullptr) require
  // fips=yes. It does not show that a provider can satisfy them, hence the availability check that
  // follows.
  if (EVP_default_properties_enable_fips(nullptr, 1) == 0) {
    throw Logged<std::runtime_error>("Failed to set FIPS mode");
  }
  if (OSSL_PROVIDER_available(nullptr, "fips") == 0) {
    throw Logged<std::runtime_error>("Failed to load FIPS module");
  }
  spdlog::info("FIPS provider available for use");
}

std::filesystem::path GetExeDirectory() {
  std::array<char, 1024> buffer{};
  // readlink adds no terminating null, so the string is built from the returned length; the
  // longest accepted path is 1023 bytes.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A path that fills the whole buffer may have been cut short.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    throw std::runtime_error("Could not determine executable directory");
  }
  return std::filesystem::path{std::string(buffer.data(), static_cast<std::size_t>(length))}.parent_path();
}

std::filesystem::path GetInstallDirectory() { return GetExeDirectory().parent_path(); }

// The final 1 overwrites an existing value. Returns 0 on success and -1 on failure.
int SetEnv(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1);
}

// An unset variable and an empty one both come back as "".
std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// weakly_canonical resolves symlinks in the part that exists and only normalises the rest, so the
// path need not exist.
std::filesystem::path MakeAbsolute(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

std::string GetDefaultConfigDirectory() { return "/etc/quibio-gateway"; }

// A missing key gives 2, an explicit 0 is returned as 0, and 70000 throws.
std::uint16_t GetNbThreads(const std::shared_ptr<cpptoml::table>& config) {
  auto count = config->get_qualified_as<std::int64_t>("general.thread_count");
  if (!count) return 2;
  // The TOML reader's own range error would name no key.
  if (*count < 0 || *count > 65535) {
    throw ValidationException("general", "thread_count", "is not an integer between 0 and 65535");
  }
  return static_cast<std::uint16_t>(*count);
}

bool IsFIPSEnabled(const std::shared_ptr<cpptoml::table>& config) {
  // Read as false, a non-boolean would run without FIPS while the file asks for it.
  if (config->contains_qualified("general.fips_enabled") &&
      !config->get_qualified_as<bool>("general.fips_enabled")) {
    throw ValidationException("general", "fips_enabled", "fips_enabled must be of type bool");
  }
  // After the check above, the fallback to false applies only when the key is absent.
  return config->get_qualified_as<bool>("general.fips_enabled").value_or(false);
}

void PrefixPathIfRelative(const std::filesystem::path& base, std::filesystem::path& path) {
  if (!path.has_root_directory()) path = base / path;
}

std::shared_ptr<cpptoml::table> string_to_toml(const std::string& text) {
  // Must precede parsing, because cpptoml descends into nested arrays by recursion and deep input
  // costs stack.
  CheckTomlNesting(text);
  std::istringstream stream{text};
  cpptoml::parser parser{stream};
  return parser.parse();
}

}  // namespace quibio::gateway
