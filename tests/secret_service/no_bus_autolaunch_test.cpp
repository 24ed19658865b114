// Without a session bus to reach, the Secret Service store answers
// errSecNotAvailable and starts nothing: GLib would otherwise run
// `dbus-launch` from PATH, handing it the whole environment (a password
// setting included). A fake dbus-launch first on PATH records any run.
// Each case runs as a process of its own (ctest), since GLib keeps the bus
// settings it read first.
#include "platform/stores/secret_service/secret_service_store_factory.h"
#include "tests/cli/kelto_runner.h"

#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelto::platform {
namespace {

using clitest::Kelto;
using clitest::Result;

class NoBusAutolaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = kelto.home() + "/bin";
    runtime_ = kelto.home() + "/runtime";
    marker_ = kelto.home() + "/dbus-launch-ran";
    ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    kelto.writeFile("bin/dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + marker_ + "'\nexit 1\n", 0700);
    const std::string path = bin_ + ":/usr/bin:/bin";
    // GLib autolaunches only where an X display is named, as on a desktop.
    for (auto [name, value] : {std::pair{"PATH", path}, std::pair{"XDG_RUNTIME_DIR", runtime_},
                               std::pair{"DISPLAY", std::string(":0")}}) {
      ::setenv(name, value.c_str(), 1);
      kelto.setenv(name, value);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kelto.unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kelto.setenv("KELTO_KEYCHAIN_PASSWORD", "a password dbus-launch must never see");
  }

  bool dbusLaunchRan() const { return access(marker_.c_str(), F_OK) == 0; }

  // The library in this process, then kelto, asked for the Secret Service.
  void expectNotAvailableAndNothingStarted(const std::string& message) {
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(SecKeychainOpen("secret-service:", &ref), errSecNotAvailable);
    EXPECT_EQ(ref, nullptr);
    EXPECT_NE(secretServiceLastError().find(message), std::string::npos) << secretServiceLastError();
    Result info = kelto.run({"-k", "secret-service:", "keychain", "info"});
    EXPECT_NE(info.exitCode, 0) << info.out;
    EXPECT_FALSE(dbusLaunchRan()) << "dbus-launch was run";
  }

  Kelto kelto;
  std::string bin_, runtime_, marker_;
};

TEST_F(NoBusAutolaunch, TheFakeRecordsARun) {
  Result ran = kelto.runProgram({bin_ + "/dbus-launch", "--autolaunch"});
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_TRUE(dbusLaunchRan());
}

TEST_F(NoBusAutolaunch, NoAddressAndNoBusSocket) {
  expectNotAvailableAndNothingStarted("DBUS_SESSION_BUS_ADDRESS is not set and there is no bus at " + runtime_ +
                                      "/bus");
}

TEST_F(NoBusAutolaunch, AnAddressThatAsksForAutolaunch) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "autolaunch:", 1);
  kelto.setenv("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  expectNotAvailableAndNothingStarted("autolaunch:");
}

// A socket at $XDG_RUNTIME_DIR/bus is taken as the bus (here nothing listens
// there any more), and no bus is started in its place.
TEST_F(NoBusAutolaunch, ABusSocketWithNobodyBehindIt) {
  const std::string socketPath = runtime_ + "/bus";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // the socket file stays; connecting to it is refused
  expectNotAvailableAndNothingStarted("no session bus");
}

}  // namespace
}  // namespace kelto::platform
