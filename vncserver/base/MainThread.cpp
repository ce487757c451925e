#include "vncserver/base/MainThread.h"

#include <cstdio>
#include <cstdlib>

namespace fernhold {

void MainThreadChecker::Fail(const char* where) {
  std::fprintf(stderr, "fernhold: %s called off the main thread\n", where);
  std::abort();
}

}  // namespace fernhold
