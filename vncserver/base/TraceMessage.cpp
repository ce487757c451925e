/*
 * Writes timestamped diagnostic lines to stderr only while verbose tracing is on. The flag is
 * atomic, and a mutex keeps lines from different threads from interleaving.
 */
#include "vncserver/base/TraceMessage.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace fernhold {
namespace {
std::atomic<bool> g_verbose{false};
std::mutex g_traceMutex;
}  // namespace

void SetTraceVerbose(bool verbose) { g_verbose.store(verbose); }
bool TraceVerbose() { return g_verbose.load(); }

void TraceMessage(std::string_view text) {
  // Checked before the clock is read and the lock is taken, so silent mode costs one relaxed
  // atomic load.
  if (!g_verbose.load(std::memory_order_relaxed)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::lock_guard lock(g_traceMutex);
  std::fprintf(stderr, "[%lld.%03lld] %.*s\n", static_cast<long long>(ms / 1000),
               static_cast<long long>(ms % 1000), static_cast<int>(text.size()), text.data());
}

}  // namespace fernhold
