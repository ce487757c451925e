#pragma once
// Actions around the life of the viewers on a Windows desktop: the wallpaper through the
// shell's active-desktop object and SystemParametersInfoA, locking the workstation, logging the
// user off with the shutdown privilege, local input filtering through the hook library and the
// monitor's power.
//
// The actions are made of system calls, one method of SystemCalls each, so that their order and
// their reaction to each call's failure can be checked with scripted answers where the system
// at hand (Wine) only has stubs.
#include <memory>
#include <mutex>
#include <string>

#include "vncserver/platform/SessionActions.h"

namespace fernhold::platform {

class SessionSystemCalls {
 public:
  virtual ~SessionSystemCalls() = default;

  // The shell's active-desktop object, created in-process on the calling thread; COM is set up
  // for the thread until ReleaseActiveDesktop. False when it cannot be created.
  virtual bool CreateActiveDesktop() = 0;
  // GetDesktopItemOptions: whether the active desktop is on.
  virtual bool GetActiveDesktop(bool& on) = 0;
  // SetDesktopItemOptions with the active desktop on or off, the rest as read.
  virtual bool SetActiveDesktop(bool on) = 0;
  // ApplyChanges(AD_APPLY_REFRESH).
  virtual bool ApplyActiveDesktop() = 0;
  virtual void ReleaseActiveDesktop() = 0;
  // SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, wallpaper, SPIF_SENDCHANGE); nullptr puts
  // back the user's own setting.
  virtual bool SetDeskWallpaper(const char* wallpaper) = 0;

  virtual bool LockWorkStation() = 0;
  // OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY) of this process.
  virtual bool OpenProcessToken() = 0;
  // LookupPrivilegeValueA of "SeShutdownPrivilege" on the local system.
  virtual bool LookupShutdownPrivilege() = 0;
  // AdjustTokenPrivileges enabling it; GetLastError right after (0: assigned).
  virtual unsigned long EnableShutdownPrivilege() = 0;
  virtual void CloseProcessToken() = 0;
  // ExitWindowsEx(EWX_LOGOFF, 0).
  virtual bool ExitWindowsLogoff() = 0;

  // The hook library's SetKeyboardFilterHook / SetMouseFilterHook with TRUE (-1) or 0; false
  // when the library or the entry point is missing.
  virtual bool KeyboardFilterHook(bool enabled) = 0;
  virtual bool MouseFilterHook(bool enabled) = 0;

  // SetProcessShutdownParameters(0x100, 0).
  virtual void LastToShutDown() = 0;
  // SPI_GETPOWEROFFTIMEOUT / SPI_SETPOWEROFFTIMEOUT / SPI_SETPOWEROFFACTIVE.
  virtual unsigned GetPowerOffTimeout() = 0;
  virtual void SetPowerOffTimeout(unsigned seconds) = 0;
  virtual void SetPowerOffActive(bool active) = 0;
  // WM_SYSCOMMAND SC_MONITORPOWER: 2 off, -1 on.
  virtual void MonitorPower(int state) = 0;
};

// The real calls. hookLibrary: the hook library's file, loaded at the first filter call.
std::unique_ptr<SessionSystemCalls> CreateWin32SessionSystemCalls(
    std::string hookLibrary = "dadavar.dll");

class Win32SessionActions final : public SessionActions {
 public:
  // The system's own calls.
  Win32SessionActions();
  explicit Win32SessionActions(std::unique_ptr<SessionSystemCalls> calls);
  ~Win32SessionActions() override;
  Win32SessionActions(const Win32SessionActions&) = delete;
  Win32SessionActions& operator=(const Win32SessionActions&) = delete;

  // Thread-safe (one lock); every failure is silent.
  void RemoveWallpaper() override;
  void RestoreWallpaper() override;
  void LockWorkStation() override;
  void LogoffUser() override;
  bool SetKeyboardFilter(bool enabled) override;
  bool SetMouseFilter(bool enabled) override;
  void SetMonitorPower(bool off) override;

 private:
  // Runs the active-desktop steps common to both wallpaper actions.
  template <typename Change>
  void WithActiveDesktop(Change change);

  std::unique_ptr<SessionSystemCalls> calls_;
  std::mutex mutex_;
  // The active desktop was on when the wallpaper was removed and is still to be put back.
  bool ActiveDesktopWasOn = false;
  unsigned SavedPowerOffTimeout = 0;
  bool powerSaved_ = false;
};

}  // namespace fernhold::platform
