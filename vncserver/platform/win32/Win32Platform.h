#pragma once
// The win32 backend: what it has so far filled into the table of operations the core uses.
// The screen, input, desktops and session actions are not built yet, so the table is not
// complete (MissingPart names the first gap) and a host must fill those itself to start.
#include <memory>
#include <string>

#include "vncserver/platform/Platform.h"
#include "vncserver/platform/win32/Win32Invoker.h"
#include "vncserver/platform/win32/Win32ModuleLoader.h"
#include "vncserver/platform/win32/Win32Random.h"
#include "vncserver/platform/win32/Win32Socket.h"

namespace fernhold::platform {

// Owns what platform points to; keep it alive as long as anything uses platform.
struct Win32Backend {
  Win32Network network;
  Win32Random random;
  Win32ModuleLoader modules;
  // The main thread's: the factory runs there.
  Win32Invoker invoker;
  // Files for file transfer and the account logon's check (Win32FileSystem, Win32Validator);
  // the factory makes them and points the table at them.
  std::unique_ptr<FileSystem> fileSystem;
  std::unique_ptr<CredentialValidator> validator;
  Platform platform;
};

// The notifier is the host's and must outlive the backend. Starts Winsock and makes the
// invoker's window, so that either failing is one clear error at start (in error, null
// returned) rather than a failure after the host has bound its port. Called once, by the host,
// on its main thread.
std::unique_ptr<Win32Backend> CreateWin32Backend(Notifier& notifier, std::string& error);

}  // namespace fernhold::platform
