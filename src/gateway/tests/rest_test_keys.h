#pragma once
// RSA key files for the admin API's tests, made with the openssl tool at run
// time in a temporary directory; nothing is committed.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quibio/gateway/rest_jwt.h"
#include "quibio/test/support.h"

namespace quibio::gateway::testing {

// One RSA key pair: `private_pem` (PKCS#8) and `public_pem`, plus a
// self-signed certificate+key file usable as an HTTPS cert_chain.
struct TestKeys {
  std::filesystem::path private_pem;
  std::filesystem::path public_pem;
  std::filesystem::path cert_chain;

  std::string PrivateText() const { return ReadKeyFile(private_pem); }
  std::string PublicText() const { return ReadKeyFile(public_pem); }
};

inline TestKeys MakeTestKeys(const quibio::test::TempDir& dir, const std::string& name) {
  using quibio::test::RunProgram;
  TestKeys keys{dir.path() / (name + ".pem"), dir.path() / (name + ".pub.pem"),
                dir.path() / (name + ".chain.pem")};
  const auto key = RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                               "rsa_keygen_bits:2048", "-out", keys.private_pem.string()});
  EXPECT_EQ(key.status, 0) << key.err;
  const auto pub = RunProgram({"/usr/bin/openssl", "pkey", "-in", keys.private_pem.string(), "-pubout",
                               "-out", keys.public_pem.string()});
  EXPECT_EQ(pub.status, 0) << pub.err;
  const auto cert =
      RunProgram({"/usr/bin/openssl", "req", "-x509", "-new", "-key", keys.private_pem.string(), "-subj",
                  "/CN=localhost", "-days", "1", "-out", (dir.path() / (name + ".crt")).string()});
  EXPECT_EQ(cert.status, 0) << cert.err;
  dir.Write(name + ".chain.pem",
            quibio::test::ReadFile(dir.path() / (name + ".crt")) + quibio::test::ReadFile(keys.private_pem));
  return keys;
}

}  // namespace quibio::gateway::testing
