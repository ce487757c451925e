#pragma once
// Process-level services for a Windows host, under the names the POSIX backend gives them so
// that the host's code is the same for both: the console's stop requests, the program's file
// and folder, the one-copy guard and a file only its owner may read.
#include <string>

namespace fernhold::platform {

// Takes Ctrl+C, Ctrl+Break and the console window's closing as a request to stop, seen
// through TerminationRequested, instead of ending the process at once. Call once, first thing
// in main (the POSIX backend blocks SIGINT and SIGTERM here).
void BlockTerminationSignals();
// Waits up to timeoutMilliseconds for a stop request; true when one arrived.
bool TerminationRequested(int timeoutMilliseconds);
// Asks for a stop as Ctrl+C does (the service's stop control); thread-safe.
void RequestTermination();
// The event a stop request sets (a HANDLE), for a wait that should also end with a stop.
void* TerminationEvent();
// The running program file (GetModuleFileNameA), absolute; empty when unknown.
std::string ExecutablePath();
// Its folder, without a trailing separator; empty when unknown.
std::string ExecutableFolder();

// One copy per user session: a named mutex, held until the object dies or the process ends.
class SingleInstanceLock {
 public:
  enum class State { kHeld, kHeldElsewhere, kUnavailable };

  // name: the mutex's name ("Fernhold Demo").
  explicit SingleInstanceLock(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  State state() const { return state_; }
  // What holds the lock, for messages: the mutex's name.
  const std::string& path() const { return name_; }
  // Why the lock could not be taken (kUnavailable).
  const std::string& error() const { return error_; }

 private:
  void* mutex_ = nullptr;  // HANDLE
  State state_ = State::kUnavailable;
  std::string name_;
  std::string error_;
};

// Writes text to path, replacing the file: it holds a password, so only its owner (and the
// system and administrators) may read it, whatever the folder would hand down.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& text);

}  // namespace fernhold::platform
