#pragma once
// Process-wide actions around the life of the viewers. Thread-safe.
namespace fernhold::platform {

class SessionActions {
 public:
  virtual ~SessionActions() = default;
  virtual void RemoveWallpaper() = 0;
  virtual void RestoreWallpaper() = 0;
  virtual void LockWorkStation() = 0;
  virtual void LogoffUser() = 0;
  // Local input filtering (keyboard, then mouse); false when it cannot be done.
  virtual bool SetKeyboardFilter(bool enabled) = 0;
  virtual bool SetMouseFilter(bool enabled) = 0;
  // Monitor power: blank on true, wake on false. Saves and restores the power-off timeout.
  virtual void SetMonitorPower(bool off) = 0;
};

}  // namespace fernhold::platform
