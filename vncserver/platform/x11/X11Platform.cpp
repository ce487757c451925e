#include "vncserver/platform/x11/X11Platform.h"

#include <unistd.h>

#include "vncserver/platform/x11/X11Screen.h"

namespace fernhold::platform {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::unique_ptr<X11Backend> CreateX11Backend(const std::string& displayName, Notifier& notifier,
                                             Invoker& invoker) {
  auto backend = std::make_unique<X11Backend>(displayName);
  Platform& platform = backend->platform;
  platform.network = &backend->network;
  platform.desktops = &backend->desktops;
  platform.actions = &backend->actions;
  platform.notifier = &notifier;
  platform.invoker = &invoker;
  platform.createScreen = [displayName]() -> std::unique_ptr<ScreenDevice> {
    return std::make_unique<X11Screen>(displayName);
  };
  // Input devices: createKeyboard and createPointer are filled here by the X11 keyboard and
  // pointer (one XTEST connection per session). Until then they stay empty.
  platform.computerName = HostName;
  return backend;
}

}  // namespace fernhold::platform
