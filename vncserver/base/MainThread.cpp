/*
 * Failure paths of both thread checks: each prints which call broke its rule to stderr, then
 * aborts the process.
 */
#include "vncserver/base/MainThread.h"
#include "vncserver/base/CheckedMutex.h"

#include <cstdio>
#include <cstdlib>

namespace fernhold {

void MainThreadChecker::Fail(const char* where) {
  std::fprintf(stderr, "fernhold: %s called off the main thread\n", where);
  std::abort();
}

void CheckedMutex::Fail(const char* where) {
  std::fprintf(stderr, "fernhold: %s called without the lock it needs\n", where);
  std::abort();
}

}  // namespace fernhold
