#include "vncserver/platform/x11/X11SessionActions.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "vncserver/platform/x11/X11Errors.h"
#include "vncserver/base/TraceMessage.h"

extern char** environ;

namespace fernhold::platform {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(10);
// While blanked, DPMS turns the monitor off again this soon after input (viewers' injected
// input wakes it like local input does).
constexpr uint16_t kBlankedOffSeconds = 1;

// "host:display.screen" -> "host:display", with "unix" and an empty host the same.
std::string DisplayKey(std::string name) {
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) return name;
  size_t dot = name.find('.', colon);
  if (dot != std::string::npos) name.erase(dot);
  std::string host = name.substr(0, colon);
  if (host == "unix") host.clear();
  return host + name.substr(colon);
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

struct InputDevice {
  int id;
  std::string name;
  bool keyboard;
  bool enabled;
};

bool HasProperty(::Display* display, int device, Atom property) {
  int count = 0;
  Atom* properties = XIListProperties(display, device, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || properties[i] == property;
  if (properties != nullptr) XFree(properties);
  return found;
}

bool HasXInput2(::Display* display) {
  int opcode, event, error;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(display, &major, &minor) == Success;
}

bool HasKeysOnly(const XIDeviceInfo& device) {
  bool keys = false, other = false;
  for (int i = 0; i < device.num_classes; ++i) {
    (device.classes[i]->type == XIKeyClass ? keys : other) = true;
  }
  return keys && !other;
}

// The slave keyboards and pointers that a person at the machine drives: every slave except the
// XTEST devices, through which injected input (ours included) arrives. A disabled slave is
// detached from its master (floating) until it is enabled again.
std::vector<InputDevice> PhysicalInputDevices(::Display* display) {
  std::vector<InputDevice> devices;
  Atom xtest = XInternAtom(display, "XTEST Device", True);
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = info[i];
    bool keyboard;
    if (device.use == XISlaveKeyboard || device.use == XISlavePointer) {
      keyboard = device.use == XISlaveKeyboard;
    } else if (device.use == XIFloatingSlave) {
      keyboard = HasKeysOnly(device);
    } else {
      continue;
    }
    std::string name = device.name != nullptr ? device.name : "";
    bool isXTest = xtest != None ? HasProperty(display, device.deviceid, xtest)
                                 : name.find("XTEST") != std::string::npos;
    if (isXTest) continue;
    devices.push_back({device.deviceid, name, keyboard, device.enabled != 0});
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return devices;
}

void SetDeviceEnabled(::Display* display, int device, bool enabled) {
  Atom property = XInternAtom(display, "Device Enabled", False);
  unsigned char value = enabled ? 1 : 0;
  XIChangeProperty(display, device, property, XA_INTEGER, 8, PropModeReplace, &value, 1);
}

unsigned long RootPixmapProperty(::Display* display, Window root) {
  Atom property = XInternAtom(display, "_XROOTPMAP_ID", True);
  if (property == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pixmap = 0;
  if (XGetWindowProperty(display, root, property, 0, 1, False, XA_PIXMAP, &type, &format, &items,
                         &after, &data) == Success &&
      type == XA_PIXMAP && format == 32 && items == 1) {
    // Format-32 properties come back as longs.
    pixmap = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pixmap;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (output != nullptr) ::close(pipeFds[0]);
    return -1;
  }

  auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  bool timedOut = false;
  if (output != nullptr) {
    char buffer[4096];
    for (;;) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      if (::poll(&fd, 1, msLeft()) <= 0) {
        timedOut = true;
        break;
      }
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (timedOut || msLeft() == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  if (!WIFEXITED(status)) return -1;
  // posix_spawnp reports a missing program as the child's exit 127.
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

bool RestoreLocalInput(const std::string& displayName, int* restored) {
  if (restored != nullptr) *restored = 0;
  X11Connection connection(displayName);
  if (!connection.Valid() || !HasXInput2(connection.Get())) return false;
  X11ErrorTrap trap(connection);
  for (const InputDevice& device : PhysicalInputDevices(connection.Get())) {
    if (device.enabled) continue;
    SetDeviceEnabled(connection.Get(), device.id, true);
    if (restored != nullptr) ++*restored;
  }
  return trap.Sync();
}

X11SessionActions::X11SessionActions(std::string displayName, CommandRunner runner)
    : displayName_(std::move(displayName)), runner_(std::move(runner)) {}

X11SessionActions::~X11SessionActions() {
  SetKeyboardFilter(false);
  SetMouseFilter(false);
  std::lock_guard lock(mutex_);
  if (powerSaved_) ApplyMonitorPower(false);
}

// The root window's background stands for the wallpaper (the _XROOTPMAP_ID convention).
// Limitations: X cannot read a window's background back, so what is restored is the pixmap the
// property names (or the server's default background when there is none); and a desktop
// environment that draws its wallpaper in a window of its own is not affected at all.
void X11SessionActions::RemoveWallpaper() {
  std::lock_guard lock(mutex_);
  X11Connection connection(displayName_);
  if (!connection.Valid()) return;
  ::Display* display = connection.Get();
  Window root = DefaultRootWindow(display);
  X11ErrorTrap trap(connection);
  if (!wallpaperRemoved_) {
    savedWallpaper_ = RootPixmapProperty(display, root);
    wallpaperRemoved_ = true;
  }
  XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, root);
  trap.Sync();
}

void X11SessionActions::RestoreWallpaper() {
  std::lock_guard lock(mutex_);
  // Runs whenever the last viewer leaves; a background we did not blacken is not ours to touch.
  if (!wallpaperRemoved_) return;
  wallpaperRemoved_ = false;
  X11Connection connection(displayName_);
  if (!connection.Valid()) return;
  ::Display* display = connection.Get();
  Window root = DefaultRootWindow(display);
  // A wallpaper set while viewers were connected is newer than the one we saved.
  unsigned long pixmap = RootPixmapProperty(display, root);
  if (pixmap == 0) pixmap = savedWallpaper_;
  savedWallpaper_ = 0;
  bool restored = false;
  if (pixmap != 0) {
    X11ErrorTrap trap(connection);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    restored = trap.Sync();  // fails when the pixmap was freed meanwhile
  }
  if (!restored) {
    X11ErrorTrap trap(connection);
    XSetWindowBackgroundPixmap(display, root, None);
    XClearWindow(display, root);
    trap.Sync();
  }
}

std::string X11SessionActions::SessionOfDisplay() {
  std::string display = displayName_;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    display = env != nullptr ? env : "";
  }
  std::string list;
  if (!display.empty() && runner_({"loginctl", "list-sessions", "--no-legend"}, &list) == 0) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id;
      if (!(fields >> id)) continue;
      std::string sessionDisplay;
      if (runner_({"loginctl", "show-session", id, "-p", "Display", "--value"}, &sessionDisplay) ==
              0 &&
          !Trimmed(sessionDisplay).empty() &&
          DisplayKey(Trimmed(sessionDisplay)) == DisplayKey(display)) {
        return id;
      }
    }
  }
  const char* own = std::getenv("XDG_SESSION_ID");
  return own != nullptr ? own : "";
}

void X11SessionActions::LockWorkStation() {
  std::lock_guard lock(mutex_);
  std::string session = SessionOfDisplay();
  if (!session.empty() && runner_({"loginctl", "lock-session", session}, nullptr) == 0) return;
  std::vector<std::string> fallback = {"xdg-screensaver", "lock"};
  if (!displayName_.empty()) fallback.insert(fallback.begin(), {"env", "DISPLAY=" + displayName_});
  if (runner_(fallback, nullptr) != 0) TraceMessage("X11: the session could not be locked");
}

void X11SessionActions::LogoffUser() {
  std::lock_guard lock(mutex_);
  std::string session = SessionOfDisplay();
  if (session.empty() || runner_({"loginctl", "terminate-session", session}, nullptr) != 0) {
    TraceMessage("X11: the session could not be ended");
  }
}

bool X11SessionActions::SetKeyboardFilter(bool enabled) {
  std::lock_guard lock(mutex_);
  return SetInputFilter(true, enabled, disabledKeyboards_);
}

bool X11SessionActions::SetMouseFilter(bool enabled) {
  std::lock_guard lock(mutex_);
  return SetInputFilter(false, enabled, disabledPointers_);
}

bool X11SessionActions::SetInputFilter(bool keyboards, bool enabled,
                                       std::vector<DisabledDevice>& disabled) {
  if (!enabled && disabled.empty()) return true;
  X11Connection connection(displayName_);
  if (!connection.Valid() || !HasXInput2(connection.Get())) return false;
  ::Display* display = connection.Get();
  X11ErrorTrap trap(connection);
  std::vector<InputDevice> devices = PhysicalInputDevices(display);
  if (enabled) {
    // Devices that were off already stay ours to leave off; a device plugged in since the
    // last call is taken too.
    for (const InputDevice& device : devices) {
      if (device.keyboard != keyboards || !device.enabled) continue;
      SetDeviceEnabled(display, device.id, false);
      disabled.push_back({device.id, device.name});
    }
  } else {
    for (const DisabledDevice& mine : disabled) {
      for (const InputDevice& device : devices) {
        if (device.id == mine.id && device.name == mine.name) {
          SetDeviceEnabled(display, device.id, true);
        }
      }
    }
    disabled.clear();
  }
  return trap.Sync();
}

void X11SessionActions::SetMonitorPower(bool off) {
  std::lock_guard lock(mutex_);
  ApplyMonitorPower(off);
}

// Caller holds mutex_.
void X11SessionActions::ApplyMonitorPower(bool off) {
  X11Connection connection(displayName_);
  if (!connection.Valid()) return;
  ::Display* display = connection.Get();
  int event, error;
  if (!DPMSQueryExtension(display, &event, &error) || !DPMSCapable(display)) return;
  X11ErrorTrap trap(connection);
  CARD16 level = 0;
  BOOL dpmsEnabled = False;
  DPMSInfo(display, &level, &dpmsEnabled);
  if (off) {
    if (!powerSaved_) {
      DPMSGetTimeouts(display, &savedStandby_, &savedSuspend_, &savedOff_);
      savedDpmsEnabled_ = dpmsEnabled != False;
      powerSaved_ = true;
    }
    DPMSEnable(display);  // forcing a level needs DPMS on
    DPMSSetTimeouts(display, 0, 0, kBlankedOffSeconds);
    DPMSForceLevel(display, DPMSModeOff);
  } else if (powerSaved_) {
    DPMSEnable(display);
    DPMSForceLevel(display, DPMSModeOn);
    DPMSSetTimeouts(display, savedStandby_, savedSuspend_, savedOff_);
    if (!savedDpmsEnabled_) DPMSDisable(display);
    powerSaved_ = false;
  } else if (dpmsEnabled) {
    // Wake the monitor, but leave a DPMS that the user turned off turned off.
    DPMSForceLevel(display, DPMSModeOn);
  }
  trap.Sync();
}

}  // namespace fernhold::platform
