#pragma once
// Session actions that only record what was asked, in order, as text ("LockWorkStation",
// "SetKeyboardFilter(1)", "SetMonitorPower(0)", ...), and a blanking window that records its
// "ShowBlankingWindow" and "CloseBlankingWindow" among them.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/platform/BlankingWindow.h"
#include "vncserver/platform/SessionActions.h"

namespace fernhold::platform {

class RecordingSessionActions : public SessionActions, public BlankingWindow {
 public:
  // SessionActions. Thread-safe.
  void RemoveWallpaper() override;
  void RestoreWallpaper() override;
  void LockWorkStation() override;
  void LogoffUser() override;
  bool SetKeyboardFilter(bool enabled) override;
  bool SetMouseFilter(bool enabled) override;
  void SetMonitorPower(bool off) override;
  // BlankingWindow.
  void Show() override;
  void Close() override;

  // Test controls and observations. Thread-safe.
  // What the two filter calls answer (true unless told otherwise).
  void SetFilterResult(bool result);
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // While held, LockWorkStation and LogoffUser are recorded and then wait for Release, as a
  // slow system tool makes its caller wait.
  void Hold();
  void Release();

 private:
  void Record(std::string call);
  void WaitWhileHeld();

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool filterResult_ = true;
  bool held_ = false;
  std::condition_variable released_;
};

}  // namespace fernhold::platform
