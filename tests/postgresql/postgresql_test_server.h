// The private server with-postgresql.sh started for this test program, and a
// fresh database on it for each test that wants one.
#pragma once

#include "platform/stores/postgresql/postgresql_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/types.h>

namespace kelto::testing::postgresql {

using namespace kelto::platform::postgresql;
using namespace std::chrono_literals;

// The harness's conninfo, or empty with the reason to skip.
inline std::string serverConninfo(std::string* skipReason) {
  if (const char* skip = std::getenv("KELTO_TEST_POSTGRESQL_SKIP"); skip != nullptr) {
    *skipReason = skip;
    return {};
  }
  const char* conninfo = std::getenv("KELTO_TEST_POSTGRESQL_CONNINFO");
  if (conninfo == nullptr) {
    *skipReason = "not run inside tests/postgresql/with-postgresql.sh (no KELTO_TEST_POSTGRESQL_CONNINFO)";
    return {};
  }
  return conninfo;
}

#define KELTO_REQUIRE_POSTGRESQL(conninfoVar)                  \
  std::string conninfoVar;                                     \
  {                                                            \
    std::string reason_;                                       \
    conninfoVar = kelto::testing::postgresql::serverConninfo(&reason_); \
    if (conninfoVar.empty()) GTEST_SKIP() << reason_;          \
  }

// A database of its own, dropped at the end (its name is ours: hex digits).
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& serverConninfo) : admin_(serverConninfo, 10s) {
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, "kelto_t_%08x%08x", random(), random());
    name_ = name;
    status_ = admin_.exec("CREATE DATABASE " + name_, {});
    conninfo_ = serverConninfo + " dbname=" + name_;
  }
  ~ScratchDatabase() {
    if (status_ == errSecSuccess) admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {});
  }
  OSStatus status() const { return status_; }
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }
  Connection& admin() { return admin_; }

 private:
  Connection admin_;
  std::string name_;
  std::string conninfo_;
  OSStatus status_ = errSecSuccess;
};

// Sends SIGSTOP to a process and SIGCONT again when dropped.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Paused() { ::kill(pid_, SIGCONT); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  pid_t pid_;
};

}  // namespace kelto::testing::postgresql
