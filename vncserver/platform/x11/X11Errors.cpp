#include "vncserver/platform/x11/X11Errors.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "vncserver/base/TraceMessage.h"

namespace fernhold::platform {
namespace {

thread_local X11ErrorTrap* t_innermostTrap = nullptr;
std::mutex g_handlerMutex;

int QuietIOError(::Display*) {
  TraceMessage("X11: connection to the X server lost");
  return 0;
}

// Returning (instead of exiting) leaves the Display in its I/O-error state: Xlib then fails
// every later request at once, and the owner sees Lost().
void MarkLost(::Display*, void* data) {
  auto* flags = static_cast<X11Connection::LostState*>(data);
  flags->lost.store(true);
  if (flags->alsoMark != nullptr) flags->alsoMark->store(true);
}

}  // namespace

int RecordX11Error(::Display* display, XErrorEvent* event) {
  for (X11ErrorTrap* trap = t_innermostTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (trap->errorCode_ == 0) trap->errorCode_ = event->error_code;
      return 0;
    }
  }
  TraceMessage("X11: ignored error " + std::to_string(event->error_code) + " of request " +
               std::to_string(event->request_code) + "." + std::to_string(event->minor_code));
  return 0;
}

void InstallX11ErrorHandlers() {
  // Set every time rather than once: anything else in the process (a test fixture, a toolkit)
  // may have replaced the handlers since, and Xlib offers no way to read them.
  std::lock_guard lock(g_handlerMutex);
  XSetErrorHandler(RecordX11Error);
  XSetIOErrorHandler(QuietIOError);
}

X11Connection::X11Connection(const std::string& displayName, std::atomic<bool>* alsoMarkLost)
    : name_(displayName), lost_(std::make_unique<LostState>()) {
  lost_->alsoMark = alsoMarkLost;
  InstallX11ErrorHandlers();
  if (name_.empty()) {
    const char* env = std::getenv("DISPLAY");
    name_ = env != nullptr ? env : "";
  }
  display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display_ != nullptr) XSetIOErrorExitHandler(display_, MarkLost, lost_.get());
}

X11Connection::~X11Connection() {
  if (display_ == nullptr) return;
  if (lost_->lost.load()) {
    // After an I/O error on another thread Xlib's display lock can be left looking taken, and
    // XCloseDisplay then waits for it forever (seen when the capture thread lost the display
    // and the server stopped). Only the socket is released; the Display itself is abandoned.
    ::close(ConnectionNumber(display_));
    return;
  }
  XCloseDisplay(display_);
}

X11ErrorTrap::X11ErrorTrap(::Display* display) : display_(display), outer_(t_innermostTrap) {
  InstallX11ErrorHandlers();
  t_innermostTrap = this;
}

X11ErrorTrap::X11ErrorTrap(const X11Connection& connection) : X11ErrorTrap(connection.Get()) {
  connection_ = &connection;
}

X11ErrorTrap::~X11ErrorTrap() { t_innermostTrap = outer_; }

bool X11ErrorTrap::Sync() {
  if (display_ != nullptr) XSync(display_, False);
  return errorCode_ == 0 && (connection_ == nullptr || !connection_->Lost());
}

}  // namespace fernhold::platform
