// A test with its own HOME and a default file keychain made with cheap
// key-derivation costs, unlocked through KELTO_KEYCHAIN_PASSWORD_FILE.
#pragma once

#include "tests/cli/kelto_runner.h"
#include "tests/support/cheap_kdf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelto::clitest {

inline constexpr const char* kPassword = "correct horse battery";

// The cheapest costs Argon2id runs: a test keychain opens at once.
inline std::vector<std::string> cheapKdf() { return kelto::testing::cheapKdfArguments(); }

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwordFile = kelto.writeFile("password", std::string(kPassword) + "\n");
    std::vector<std::string> create{"keychain", "create", kelto.defaultKeychain(), "--password-file", passwordFile};
    for (auto& a : cheapKdf()) create.push_back(a);
    Result made = kelto.run(create);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    kelto.setenv("KELTO_KEYCHAIN_PASSWORD_FILE", passwordFile);
  }

  // Adds an item with the secret on standard input.
  void add(const std::string& service, const std::string& account, const std::string& secret,
           std::vector<std::string> more = {}) {
    std::vector<std::string> args{"add", "-s", service, "-a", account};
    args.insert(args.end(), more.begin(), more.end());
    Result result = kelto.run(args, secret);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.out, "");
  }

  nlohmann::json json(const std::vector<std::string>& args) {
    Result result = kelto.run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  // The keychain's items with every attribute and date, to compare before and after.
  nlohmann::json snapshot() { return json({"list", "--json"}); }

  // `kelto: ... in keychain "<default keychain>": `
  std::string inDefault() const { return " in keychain \"" + kelto.defaultKeychain() + "\""; }

  Kelto kelto;
  std::string passwordFile;
};

}  // namespace kelto::clitest
