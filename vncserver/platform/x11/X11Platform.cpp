#include "vncserver/platform/x11/X11Platform.h"

#include <unistd.h>

#include "vncserver/platform/x11/X11Keyboard.h"
#include "vncserver/platform/x11/X11Pointer.h"
#include "vncserver/platform/x11/X11Screen.h"

namespace fernhold::platform {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::unique_ptr<X11Backend> CreateX11Backend(const std::string& displayName, Notifier& notifier,
                                             Invoker& invoker, std::string& error) {
  {
    X11Screen probe(displayName);
    if (!probe.Open(error)) return nullptr;
    probe.CloseScreen();
  }
  auto backend = std::make_unique<X11Backend>(displayName);
  Platform& platform = backend->platform;
  platform.network = &backend->network;
  platform.desktops = &backend->desktops;
  platform.actions = &backend->actions;
  platform.notifier = &notifier;
  platform.invoker = &invoker;
  platform.random = &backend->random;
  platform.validator = &backend->validator;
  platform.fileSystem = &backend->fileSystem;
  platform.modules = &backend->modules;
  platform.createScreen = [displayName]() -> std::unique_ptr<ScreenDevice> {
    return std::make_unique<X11Screen>(displayName);
  };
  // One XTEST connection per session for each device: Xlib connections are not shared
  // between threads.
  platform.createKeyboard = [displayName] { return CreateX11Keyboard(displayName); };
  platform.createPointer = [displayName] { return CreateX11Pointer(displayName); };
  platform.computerName = HostName;
  return backend;
}

}  // namespace fernhold::platform
