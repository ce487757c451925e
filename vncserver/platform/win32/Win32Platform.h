#pragma once
// The win32 backend: Winsock, the GDI screen, injected input, the input desktop, the session
// actions, files and the account check, filled into the table of operations the core uses.
#include <atomic>
#include <memory>
#include <string>

#include "vncserver/platform/Platform.h"
#include "vncserver/platform/win32/Win32BlankingWindow.h"
#include "vncserver/platform/win32/Win32Desktops.h"
#include "vncserver/platform/win32/Win32Invoker.h"
#include "vncserver/platform/win32/Win32ModuleLoader.h"
#include "vncserver/platform/win32/Win32Random.h"
#include "vncserver/platform/win32/Win32SessionActions.h"
#include "vncserver/platform/win32/Win32Socket.h"

namespace fernhold::platform {

// Owns what platform points to; keep it alive as long as anything uses platform.
struct Win32Backend {
  Win32Network network;
  Win32Random random;
  Win32ModuleLoader modules;
  Win32Desktops desktops;
  Win32SessionActions actions;
  // The main thread's: the factory runs there.
  Win32Invoker invoker;
  // Made at its first Show, on the main thread, whose message loop (the invoker's) runs it.
  Win32BlankingWindow blankingWindow;
  // Files for file transfer and the account logon's check (Win32FileSystem, Win32Validator);
  // the factory makes them and points the table at them.
  std::unique_ptr<FileSystem> fileSystem;
  std::unique_ptr<CredentialValidator> validator;
  // The server's CaptureAlphaBlending as the host last set it: whether the screen copies
  // layered (alpha-blended) windows too. Read at every capture.
  std::atomic<bool> captureAlphaBlending{false};
  Platform platform;
};

// The notifier is the host's and must outlive the backend. Starts Winsock and makes the
// invoker's window, so that either failing is one clear error at start (in error, null
// returned) rather than a failure after the host has bound its port. Called once, by the host,
// on its main thread.
std::unique_ptr<Win32Backend> CreateWin32Backend(Notifier& notifier, std::string& error);

}  // namespace fernhold::platform
