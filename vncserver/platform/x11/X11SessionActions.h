#pragma once
// Actions around the life of the viewers on an X display: the root background as wallpaper,
// locking and ending the login session, disabling the local input devices, DPMS monitor power.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/platform/SessionActions.h"

namespace fernhold::platform {

// Runs argv without a shell (argv[0] looked up in PATH), its standard input and error on
// /dev/null, for at most a few seconds. Returns the exit status, or -1 when it could not run or
// did not finish; output, when given, receives its standard output. Thread-safe.
int RunCommand(const std::vector<std::string>& argv, std::string* output);

// Recovery for a process that died while local input was disabled (the XInput property
// outlives it): re-enables every physical input device whose "Device Enabled" is 0. False when
// the display or XInput 2 cannot be reached; restored, when given, receives how many devices
// were re-enabled. Any thread.
bool RestoreLocalInput(const std::string& displayName = {}, int* restored = nullptr);

class X11SessionActions final : public SessionActions {
 public:
  using CommandRunner = std::function<int(const std::vector<std::string>&, std::string*)>;

  // displayName empty: $DISPLAY. The runner starts loginctl and xdg-screensaver (tests record).
  explicit X11SessionActions(std::string displayName = {}, CommandRunner runner = RunCommand);
  // Re-enables the input devices it disabled, and wakes a monitor it powered off.
  ~X11SessionActions() override;
  X11SessionActions(const X11SessionActions&) = delete;
  X11SessionActions& operator=(const X11SessionActions&) = delete;

  // Every action is thread-safe (one lock; each opens its own short-lived X connection, as
  // Xlib connections must not be shared between threads) and silent when it cannot be done.
  void RemoveWallpaper() override;
  void RestoreWallpaper() override;
  void LockWorkStation() override;
  void LogoffUser() override;
  bool SetKeyboardFilter(bool enabled) override;
  bool SetMouseFilter(bool enabled) override;
  void SetMonitorPower(bool off) override;

  // The login session whose X display this is: loginctl's session with this Display, else
  // $XDG_SESSION_ID; empty when neither is known.
  std::string SessionOfDisplay();

 private:
  // A device we disabled, known by id and name (an id can be reused by a later hot-plug).
  struct DisabledDevice {
    int id;
    std::string name;
  };
  bool SetInputFilter(bool keyboards, bool enabled, std::vector<DisabledDevice>& disabled);
  void ApplyMonitorPower(bool off);

  const std::string displayName_;
  const CommandRunner runner_;
  std::mutex mutex_;
  bool wallpaperRemoved_ = false;
  unsigned long savedWallpaper_ = 0;  // the _XROOTPMAP_ID pixmap, 0 when there was none
  std::vector<DisabledDevice> disabledKeyboards_;
  std::vector<DisabledDevice> disabledPointers_;
  bool powerSaved_ = false;
  uint16_t savedStandby_ = 0, savedSuspend_ = 0, savedOff_ = 0;
  bool savedDpmsEnabled_ = false;
};

}  // namespace fernhold::platform
