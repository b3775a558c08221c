// How the session bus is found, and when its address counts as no bus at all.
#include "keychain/secret_bus.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quenzar::keychain {
namespace {

// Checks how the session bus address is picked from two environment variables and which addresses
// count as usable. A null value removes a variable while "" sets it to an empty string, so the
// first test can tell the two apart and expect the same fallback for both. The variables stay
// changed after that test.
void set_env(const char* name, const char* value) {
  if (value == nullptr)
    unsetenv(name);
  else
    setenv(name, value, 1);
}

TEST(KeychainBusAddress, ComesFromTheEnvironmentInOrder) {
  struct Case {
    const char* bus;
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"unix:path=/x/y", "/r", "unix:path=/x/y"},
      {nullptr, "/r", "unix:path=/r/bus"},
      {"", "/r", "unix:path=/r/bus"},
      {nullptr, nullptr, "unix:path=/run/user/" + std::to_string(geteuid()) + "/bus"},
  };
  for (const auto& c : cases) {
    set_env("DBUS_SESSION_BUS_ADDRESS", c.bus);
    set_env("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(session_bus_address(), c.expected);
  }
}

TEST(KeychainBusAddress, AMissingSocketFileMeansNoBus) {
  const auto dir = std::filesystem::temp_directory_path() / ("keychain-addr-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "with space");
  // An ordinary file stands where the socket would be, so the cases below rest on the path
  // existing and not on a connection.
  std::ofstream(dir / "with space" / "bus").put('x');
  // The space is written as %20, so the file is found only when the path is unescaped first.
  const std::string present = "unix:path=" + (dir / "with%20space" / "bus").string();
  const std::string missing = "unix:path=" + (dir / "nothing").string();
  struct Case {
    std::string address;
    bool usable;
  } cases[] = {
      {present, true},
      {present + ",guid=0123456789abcdef0123456789abcdef", true},
      {missing, false},
      {missing + ";" + present, true},
      {"unix:abstract=/tmp/somewhere", true},
      {"tcp:host=127.0.0.1,port=1", true},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_bus_address_usable(c.address), c.usable) << c.address;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenzar::keychain
