#include "vncserver/platform/win32/Win32SessionActions.h"

#include <windows.h>
// The active-desktop interface is declared only after the internet header.
#include <wininet.h>
#include <shlobj.h>

namespace fernhold::platform {
namespace {

constexpr GUID kActiveDesktopClass = {
    0x75048700, 0xEF1F, 0x11D0, {0x98, 0x88, 0x00, 0x60, 0x97, 0xDE, 0xAC, 0xF9}};
constexpr GUID kActiveDesktopInterface = {
    0xF490EB00, 0x1240, 0x11D1, {0x98, 0x88, 0x00, 0x60, 0x97, 0xDE, 0xAC, 0xF9}};

class RealCalls final : public SessionSystemCalls {
 public:
  explicit RealCalls(std::string hookLibrary) : hookLibrary_(std::move(hookLibrary)) {}
  ~RealCalls() override {
    ReleaseActiveDesktop();
    CloseProcessToken();
    if (hookLib_ != nullptr) FreeLibrary(hookLib_);
  }

  bool CreateActiveDesktop() override {
    ReleaseActiveDesktop();
    // The callers are the server's own threads, which nothing else sets up for COM. A thread
    // already in the multithreaded apartment (RPC_E_CHANGED_MODE) can create it as it is.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    comInitialised_ = SUCCEEDED(init);
    void* object = nullptr;
    if (FAILED(CoCreateInstance(kActiveDesktopClass, nullptr, CLSCTX_INPROC_SERVER,
                                kActiveDesktopInterface, &object)) ||
        object == nullptr) {
      ReleaseActiveDesktop();
      return false;
    }
    desktop_ = static_cast<IActiveDesktop*>(object);
    return true;
  }

  bool GetActiveDesktop(bool& on) override {
    if (desktop_ == nullptr) return false;
    options_ = {};
    options_.dwSize = sizeof options_;
    if (FAILED(desktop_->GetDesktopItemOptions(&options_, 0))) return false;
    on = options_.fActiveDesktop != FALSE;
    return true;
  }

  bool SetActiveDesktop(bool on) override {
    if (desktop_ == nullptr) return false;
    options_.dwSize = sizeof options_;
    options_.fActiveDesktop = on ? TRUE : FALSE;
    return SUCCEEDED(desktop_->SetDesktopItemOptions(&options_, 0));
  }

  bool ApplyActiveDesktop() override {
    return desktop_ != nullptr && SUCCEEDED(desktop_->ApplyChanges(AD_APPLY_REFRESH));
  }

  void ReleaseActiveDesktop() override {
    if (desktop_ != nullptr) desktop_->Release();
    desktop_ = nullptr;
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
  }

  bool SetDeskWallpaper(const char* wallpaper) override {
    return SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(wallpaper),
                                 SPIF_SENDCHANGE) != FALSE;
  }

  bool LockWorkStation() override { return ::LockWorkStation() != FALSE; }

  bool OpenProcessToken() override {
    CloseProcessToken();
    return ::OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                              &token_) != FALSE;
  }

  bool LookupShutdownPrivilege() override {
    return LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &shutdown_) != FALSE;
  }

  unsigned long EnableShutdownPrivilege() override {
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = shutdown_;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    TOKEN_PRIVILEGES previous{};
    DWORD previousLength = 0;
    SetLastError(0);
    // Succeeds also when the token lacks the privilege: only the error code tells.
    if (!AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof previous, &previous,
                               &previousLength)) {
      const DWORD error = GetLastError();
      return error == 0 ? ERROR_NOT_ALL_ASSIGNED : error;
    }
    return GetLastError();
  }

  void CloseProcessToken() override {
    if (token_ != nullptr) CloseHandle(token_);
    token_ = nullptr;
  }

  bool ExitWindowsLogoff() override { return ExitWindowsEx(EWX_LOGOFF, 0) != FALSE; }

  bool KeyboardFilterHook(bool enabled) override {
    return CallFilter("SetKeyboardFilterHook", enabled);
  }
  bool MouseFilterHook(bool enabled) override { return CallFilter("SetMouseFilterHook", enabled); }

  void LastToShutDown() override { SetProcessShutdownParameters(0x100, 0); }

  unsigned GetPowerOffTimeout() override {
    UINT seconds = 0;
    return SystemParametersInfoA(SPI_GETPOWEROFFTIMEOUT, 0, &seconds, 0) ? seconds : 0;
  }
  void SetPowerOffTimeout(unsigned seconds) override {
    SystemParametersInfoA(SPI_SETPOWEROFFTIMEOUT, seconds, nullptr, 0);
  }
  void SetPowerOffActive(bool active) override {
    SystemParametersInfoA(SPI_SETPOWEROFFACTIVE, active ? 1 : 0, nullptr, 0);
  }
  void MonitorPower(int state) override {
    // Every top-level window's default handling powers the monitor; posted, so a hung window
    // cannot hold the caller.
    PostMessageA(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, state);
  }

 private:
  bool CallFilter(const char* name, bool enabled) {
    if (hookLib_ == nullptr) {
      const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
      hookLib_ = LoadLibraryA(hookLibrary_.c_str());
      SetErrorMode(mode);
      if (hookLib_ == nullptr) return false;
    }
    using Filter = void(WINAPI*)(BOOL);
    auto filter =
        reinterpret_cast<Filter>(reinterpret_cast<void*>(GetProcAddress(hookLib_, name)));
    if (filter == nullptr) return false;
    filter(enabled ? -1 : 0);
    return true;
  }

  const std::string hookLibrary_;
  HMODULE hookLib_ = nullptr;
  IActiveDesktop* desktop_ = nullptr;
  bool comInitialised_ = false;
  COMPONENTSOPT options_{};
  HANDLE token_ = nullptr;
  LUID shutdown_{};
};

}  // namespace

std::unique_ptr<SessionSystemCalls> CreateWin32SessionSystemCalls(std::string hookLibrary) {
  return std::make_unique<RealCalls>(std::move(hookLibrary));
}

Win32SessionActions::Win32SessionActions()
    : Win32SessionActions(CreateWin32SessionSystemCalls()) {}

Win32SessionActions::Win32SessionActions(std::unique_ptr<SessionSystemCalls> calls)
    : calls_(std::move(calls)) {}

Win32SessionActions::~Win32SessionActions() {
  // A monitor left dark by a server that stops would stay so until someone touches the mouse.
  SetMonitorPower(false);
}

template <typename Change>
void Win32SessionActions::WithActiveDesktop(Change change) {
  if (!calls_->CreateActiveDesktop()) return;
  bool on = false;
  if (calls_->GetActiveDesktop(on) && change(on)) calls_->ApplyActiveDesktop();
  // Released on every path: a failed step must not leave the object (and COM) behind.
  calls_->ReleaseActiveDesktop();
}

void Win32SessionActions::RemoveWallpaper() {
  std::lock_guard lock(mutex_);
  WithActiveDesktop([this](bool on) {
    // A second removal before a restore finds the active desktop off by our own hand: the
    // note that it was on must survive it.
    if (!on) return true;
    ActiveDesktopWasOn = true;
    return calls_->SetActiveDesktop(false);
  });
  calls_->SetDeskWallpaper("");
}

void Win32SessionActions::RestoreWallpaper() {
  std::lock_guard lock(mutex_);
  WithActiveDesktop([this](bool) {
    if (!ActiveDesktopWasOn) return true;
    // The note goes only once the active desktop is really back on; a failed attempt leaves it
    // for the next restore.
    if (!calls_->SetActiveDesktop(true)) return false;
    ActiveDesktopWasOn = false;
    return true;
  });
  calls_->SetDeskWallpaper(nullptr);
}

void Win32SessionActions::LockWorkStation() {
  std::lock_guard lock(mutex_);
  calls_->LockWorkStation();
}

void Win32SessionActions::LogoffUser() {
  std::lock_guard lock(mutex_);
  if (!calls_->OpenProcessToken()) return;
  // Without the privilege's number there is nothing to enable, and without the privilege the
  // system refuses the log-off anyway.
  if (calls_->LookupShutdownPrivilege() && calls_->EnableShutdownPrivilege() == 0) {
    calls_->ExitWindowsLogoff();
  }
  calls_->CloseProcessToken();
}

bool Win32SessionActions::SetKeyboardFilter(bool enabled) {
  std::lock_guard lock(mutex_);
  return calls_->KeyboardFilterHook(enabled);
}

bool Win32SessionActions::SetMouseFilter(bool enabled) {
  std::lock_guard lock(mutex_);
  return calls_->MouseFilterHook(enabled);
}

void Win32SessionActions::SetMonitorPower(bool off) {
  std::lock_guard lock(mutex_);
  if (off) {
    calls_->LastToShutDown();
    // A second request while dark would save our own 100 seconds over the user's timeout.
    if (!powerSaved_) SavedPowerOffTimeout = calls_->GetPowerOffTimeout();
    powerSaved_ = true;
    calls_->SetPowerOffTimeout(100);
    calls_->SetPowerOffActive(true);
    calls_->MonitorPower(2);
  } else if (powerSaved_) {
    // Also a saved timeout of 0: the monitor must come back whatever the user's setting was.
    calls_->SetPowerOffTimeout(SavedPowerOffTimeout);
    calls_->SetPowerOffActive(false);
    calls_->MonitorPower(-1);
    SavedPowerOffTimeout = 0;
    powerSaved_ = false;
  }
}

}  // namespace fernhold::platform
