#include <gtest/gtest.h>

#include <cstdlib>

#include "vncserver/platform/win32/Win32System.h"

namespace fernhold::platform {
namespace {

// The system keeps the same name in the environment of every process.
TEST(Win32System, ComputerNameIsTheSystemsName) {
  const std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  const char* environment = std::getenv("COMPUTERNAME");
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(name, environment);
}

}  // namespace
}  // namespace fernhold::platform
