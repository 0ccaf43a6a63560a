#pragma once
// Start-up configuration: parses gateway.toml, applies the logging file, logs
// the version and the paths in use and switches OpenSSL to FIPS mode when the
// `general` table asks for it. Runs once, on the main thread, before any event
// loop exists. Outside input: gateway.toml and the files it names.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <cpptoml.h>

namespace quibio::gateway {

// Parses `file`, applies its logging file and FIPS setting and returns the
// table. Throws the TOML reader's exception for a missing or malformed file,
// and std::runtime_error for logging-file and FIPS failures.
std::shared_ptr<cpptoml::table> LoadConfig(const std::filesystem::path& file);

// Makes FIPS the default of OpenSSL's default library context, with
// `openssl_config` as OPENSSL_CONF and <install>/lib/ossl-modules as
// OPENSSL_MODULES. Throws std::runtime_error (logged) on failure.
void SetupFIPS(const std::filesystem::path& openssl_config);

// Directory of the running executable, as the system reports it. Throws
// std::runtime_error "Could not determine executable directory".
std::filesystem::path GetExeDirectory();
// Parent of GetExeDirectory().
std::filesystem::path GetInstallDirectory();

// setenv with overwrite; returns the system call's result.
int SetEnv(const std::string& name, const std::string& value);
// The variable's value, or "" when unset.
std::string GetEnv(const std::string& name);

// `path` made absolute and normalised; the file need not exist.
std::filesystem::path MakeAbsolute(const std::filesystem::path& path);

// "/etc/quibio-gateway".
std::string GetDefaultConfigDirectory();
// `general.thread_count`, or 2 when absent or not an integer. Throws the TOML
// reader's range error outside 0..65535.
std::uint16_t GetNbThreads(const std::shared_ptr<cpptoml::table>& config);
// `general.fips_enabled`, or false when absent. Throws ValidationException
// when it is not a boolean.
bool IsFIPSEnabled(const std::shared_ptr<cpptoml::table>& config);
// Replaces a `path` without root directory by `base` / `path`.
void PrefixPathIfRelative(const std::filesystem::path& base, std::filesystem::path& path);
// Parses TOML text held in memory. Throws cpptoml::parse_exception, or
// std::runtime_error for text nested too deep (CheckTomlNesting).
std::shared_ptr<cpptoml::table> string_to_toml(const std::string& text);

}  // namespace quibio::gateway
