#pragma once
// The X11 backend: POSIX sockets, the X display's screen, desktops and session actions, filled
// into the table of operations the core uses.
#include <memory>
#include <string>

#include "vncserver/platform/Platform.h"
#include "vncserver/platform/posix/PamValidator.h"
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/posix/PosixModuleLoader.h"
#include "vncserver/platform/posix/PosixRandom.h"
#include "vncserver/platform/posix/PosixSocket.h"
#include "vncserver/platform/x11/X11Desktops.h"
#include "vncserver/platform/x11/X11SessionActions.h"

namespace fernhold::platform {

// Owns what platform points to; keep it alive as long as anything uses platform.
struct X11Backend {
  explicit X11Backend(const std::string& displayName) : actions(displayName) {}
  PosixNetwork network;
  X11Desktops desktops;
  X11SessionActions actions;
  PamValidator validator;
  PosixFileSystem fileSystem;
  PosixRandom random;
  PosixModuleLoader modules;
  Platform platform;
};

// displayName empty: $DISPLAY. The notifier and invoker are the host's and must outlive the
// backend. Opens the display once before anything else happens, so that a display that cannot
// be reached or served is one clear error at start (in error, null returned) rather than a
// failure after the host has bound its port. Called once, by the host, on its main thread.
std::unique_ptr<X11Backend> CreateX11Backend(const std::string& displayName, Notifier& notifier,
                                             Invoker& invoker, std::string& error);

// gethostname; empty when it cannot be read. Thread-safe.
std::string HostName();

}  // namespace fernhold::platform
