#include "vncserver/platform/win32/Win32Platform.h"

#include <utility>

#include "vncserver/platform/win32/Win32FileSystem.h"
#include "vncserver/platform/win32/Win32Keyboard.h"
#include "vncserver/platform/win32/Win32Pointer.h"
#include "vncserver/platform/win32/Win32Screen.h"
#include "vncserver/platform/win32/Win32System.h"
#include "vncserver/platform/win32/Win32Validator.h"

namespace fernhold::platform {

std::unique_ptr<Win32Backend> CreateWin32Backend(Notifier& notifier, std::string& error) {
  auto backend = std::make_unique<Win32Backend>();
  if (!backend->network.Started()) {
    error = "cannot start Windows Sockets";
    return nullptr;
  }
  if (!backend->invoker.Created()) {
    error = backend->invoker.Error();
    return nullptr;
  }
  backend->fileSystem = std::make_unique<Win32FileSystem>();
  backend->validator = std::make_unique<Win32Validator>();
  Platform& platform = backend->platform;
  platform.network = &backend->network;
  platform.desktops = &backend->desktops;
  platform.actions = &backend->actions;
  platform.blankingWindow = &backend->blankingWindow;
  platform.notifier = &notifier;
  platform.invoker = &backend->invoker;
  platform.random = &backend->random;
  platform.modules = &backend->modules;
  platform.fileSystem = backend->fileSystem.get();
  platform.validator = backend->validator.get();
  platform.computerName = ComputerName;
  platform.createScreen = [flag = &backend->captureAlphaBlending]() -> std::unique_ptr<ScreenDevice> {
    Win32Screen::Options options;
    options.captureAlphaBlending = [flag] { return flag->load(); };
    return std::make_unique<Win32Screen>(std::move(options));
  };
  platform.createKeyboard = []() -> std::unique_ptr<KeyboardDevice> {
    return std::make_unique<Win32Keyboard>();
  };
  platform.createPointer = []() -> std::unique_ptr<PointerDevice> {
    return std::make_unique<Win32Pointer>();
  };
  return backend;
}

}  // namespace fernhold::platform
