#pragma once
// The table of operations a backend fills in. The core names no platform type.
#include <functional>
#include <memory>
#include <string>

#include "vncserver/platform/BlankingWindow.h"
#include "vncserver/platform/CredentialValidator.h"
#include "vncserver/platform/Desktop.h"
#include "vncserver/platform/FileSystem.h"
#include "vncserver/platform/Invoker.h"
#include "vncserver/platform/Keyboard.h"
#include "vncserver/platform/ModuleLoader.h"
#include "vncserver/platform/Notifier.h"
#include "vncserver/platform/RandomSource.h"
#include "vncserver/platform/Screen.h"
#include "vncserver/platform/SessionActions.h"
#include "vncserver/platform/Socket.h"

namespace fernhold::platform {

// Fields marked "required" must be set before the server starts (StartServer checks them once,
// through MissingPart); "optional" ones may stay empty and the feature is then unavailable.
struct Platform {
  // Required.
  Network* network = nullptr;
  // Required.
  Desktops* desktops = nullptr;
  // Required: lock, log off and the wallpaper.
  SessionActions* actions = nullptr;
  // Required: where the component's message boxes go.
  Notifier* notifier = nullptr;
  // Required: runs the component's events on the host's main thread.
  Invoker* invoker = nullptr;
  // Required: the system's cryptographic generator, for logon challenges and key exchanges.
  RandomSource* random = nullptr;
  // Optional: files for file transfer; without it transfer requests are refused.
  FileSystem* fileSystem = nullptr;
  // Optional: checks system accounts for the account logon; without it such logons fail.
  CredentialValidator* validator = nullptr;
  // Optional: loads stream plugins; without it the DSMPlugin setting has no effect.
  ModuleLoader* modules = nullptr;
  // Required: one screen per capture thread.
  std::function<std::unique_ptr<ScreenDevice>()> createScreen;
  // Required: one keyboard and one pointer per session.
  std::function<std::unique_ptr<KeyboardDevice>()> createKeyboard;
  std::function<std::unique_ptr<PointerDevice>()> createPointer;
  // Optional: the blanking window; without it monitor blanking powers the monitor down
  // whatever EnableAlpahBlending says (on X11 a window over the screen would be in every
  // viewer's picture too).
  BlankingWindow* blankingWindow = nullptr;
  // Optional: the computer's name; empty when it cannot be read.
  std::function<std::string()> computerName;
};

// What a user would be told is missing: the first required field that is not set, in words; empty
// when the table is complete.
inline std::string MissingPart(const Platform& p) {
  if (p.network == nullptr) return "no network";
  if (p.desktops == nullptr) return "no desktops";
  if (p.actions == nullptr) return "no session actions";
  if (p.notifier == nullptr) return "no notifier";
  if (p.invoker == nullptr) return "no invoker";
  if (p.random == nullptr) return "no random source";
  if (!p.createScreen) return "no screen to serve";
  if (!p.createKeyboard) return "no keyboard";
  if (!p.createPointer) return "no pointer";
  return {};
}

}  // namespace fernhold::platform
