/*
 * Runs the shared every-byte fill check from RandomChecks against the Win32 random source.
 */
#include <gtest/gtest.h>

#include "vncserver/platform/tests/RandomChecks.h"
#include "vncserver/platform/win32/Win32Random.h"

namespace fernhold::platform {
namespace {

TEST(Win32Random, FillsEveryByteOfSmallAndLargeBuffers) {
  Win32Random random;
  ExpectFillsEveryByte(random);
}

}  // namespace
}  // namespace fernhold::platform
