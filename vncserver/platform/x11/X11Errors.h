#pragma once
// X connections that outlive their X server, and a trap for protocol errors.
//
// Xlib's default handlers end the process on any protocol error (BadAccess from XShmAttach,
// BadMatch after a resize) and on an I/O error (the server went away). The server must survive
// both: protocol errors are recorded or ignored, and a lost connection is reported through
// X11Connection::Lost() instead of exit().
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace fernhold::platform {

// Installs the process-wide non-exiting error handlers. Idempotent; thread-safe. Every
// X11Connection and X11ErrorTrap calls it, so callers rarely need to.
void InstallX11ErrorHandlers();

// One Display connection whose I/O error marks it lost instead of ending the process.
// Not thread-safe: the connection belongs to the thread that uses it (Xlib without
// XInitThreads). Lost() may be read from any thread.
class X11Connection {
 public:
  // Opens displayName, or $DISPLAY when it is empty. Check Valid() afterwards. A loss also
  // sets *alsoMarkLost when given (an owner's flag that must stay readable from other threads).
  explicit X11Connection(const std::string& displayName, std::atomic<bool>* alsoMarkLost = nullptr);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  bool Valid() const { return display_ != nullptr; }
  ::Display* Get() const { return display_; }
  // True once the connection to the X server broke. Thread-safe.
  bool Lost() const { return lost_->lost.load(); }
  // The name as given, or $DISPLAY's value; used in messages.
  const std::string& Name() const { return name_; }

  // What Xlib's exit handler marks.
  struct LostState {
    std::atomic<bool> lost{false};
    std::atomic<bool>* alsoMark = nullptr;
  };

 private:
  ::Display* display_ = nullptr;
  std::string name_;
  // Heap-held so the address handed to Xlib's exit handler never moves.
  std::unique_ptr<LostState> lost_;
};

// Records the protocol errors that requests on one display raise on this thread while the trap
// lives. Traps nest per thread; errors on other displays or outside any trap are only traced.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(::Display* display);
  // Sync() also fails once the connection is lost.
  explicit X11ErrorTrap(const X11Connection& connection);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Errors of requests that did not wait for a reply arrive later: call Sync before reading
  // them. Errors arriving after the trap ended are only traced.
  // Waits for the server to process everything sent so far; true when no error arrived (and,
  // for a trap on an X11Connection, the connection still stands).
  bool Sync();
  // The first error code seen (0 when none), without a round trip.
  int ErrorCode() const { return errorCode_; }
  bool Failed() const { return errorCode_ != 0; }

 private:
  friend int RecordX11Error(::Display*, XErrorEvent*);
  ::Display* display_;
  const X11Connection* connection_ = nullptr;
  int errorCode_ = 0;
  X11ErrorTrap* outer_;
};

}  // namespace fernhold::platform
