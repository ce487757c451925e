#pragma once
// Turns "main thread only" from a comment into a check. The main thread is the one that made
// the checker (the host's, which creates the component); calls the host's invoker runs on the
// main thread's behalf count as made there, since an invoker may run them in place. Checked in
// builds with assertions (debug and sanitizer builds); free otherwise.
#include <thread>

namespace fernhold {

class MainThreadChecker {
 public:
  MainThreadChecker() : owner_(std::this_thread::get_id()) {}

  // Ends the process with a message naming where when called off the main thread.
  void Assert(const char* where) const {
#ifndef NDEBUG
    if (std::this_thread::get_id() != owner_ && !InvokedHere()) Fail(where);
#else
    (void)where;
#endif
  }

  // While one lives, the calling thread acts for the main thread (an invoked event).
  class Invoked {
   public:
    Invoked() { ++Depth(); }
    ~Invoked() { --Depth(); }
    Invoked(const Invoked&) = delete;
    Invoked& operator=(const Invoked&) = delete;
  };

 private:
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
  static bool InvokedHere() { return Depth() > 0; }
  [[noreturn]] static void Fail(const char* where);

  std::thread::id owner_;
};

}  // namespace fernhold
