#include <gtest/gtest.h>

#include "vncserver/platform/posix/PosixRandom.h"
#include "vncserver/platform/tests/RandomChecks.h"

namespace fernhold::platform {
namespace {

TEST(PosixRandomTest, FillsEveryByteOfSmallAndLargeBuffers) {
  PosixRandom random;
  ExpectFillsEveryByte(random);
}

}  // namespace
}  // namespace fernhold::platform
