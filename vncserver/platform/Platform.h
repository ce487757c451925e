#pragma once
// The table of operations a backend fills in. The core names no platform type.
#include <functional>
#include <memory>
#include <string>

#include "vncserver/platform/CredentialValidator.h"
#include "vncserver/platform/Desktop.h"
#include "vncserver/platform/FileSystem.h"
#include "vncserver/platform/Invoker.h"
#include "vncserver/platform/Keyboard.h"
#include "vncserver/platform/Notifier.h"
#include "vncserver/platform/Screen.h"
#include "vncserver/platform/SessionActions.h"
#include "vncserver/platform/Socket.h"

namespace fernhold::platform {

struct Platform {
  Network* network = nullptr;
  Desktops* desktops = nullptr;
  SessionActions* actions = nullptr;
  Notifier* notifier = nullptr;
  Invoker* invoker = nullptr;
  // Files for file transfer; null when the platform offers none.
  FileSystem* fileSystem = nullptr;
  // Checks system accounts for the account logon; null when the platform has none.
  CredentialValidator* validator = nullptr;
  // One screen per capture thread.
  std::function<std::unique_ptr<ScreenDevice>()> createScreen;
  // One keyboard and one pointer per session.
  std::function<std::unique_ptr<KeyboardDevice>()> createKeyboard;
  std::function<std::unique_ptr<PointerDevice>()> createPointer;
  // The computer's name; empty when it cannot be read.
  std::function<std::string()> computerName;
};

}  // namespace fernhold::platform
