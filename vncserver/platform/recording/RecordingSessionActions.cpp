#include "vncserver/platform/recording/RecordingSessionActions.h"

#include <utility>

namespace fernhold::platform {
namespace {
std::string WithFlag(const char* name, bool flag) {
  return std::string(name) + (flag ? "(1)" : "(0)");
}
}  // namespace

void RecordingSessionActions::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingSessionActions::RemoveWallpaper() { Record("RemoveWallpaper"); }
void RecordingSessionActions::RestoreWallpaper() { Record("RestoreWallpaper"); }
void RecordingSessionActions::LockWorkStation() {
  Record("LockWorkStation");
  WaitWhileHeld();
}
void RecordingSessionActions::LogoffUser() {
  Record("LogoffUser");
  WaitWhileHeld();
}

void RecordingSessionActions::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RecordingSessionActions::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

void RecordingSessionActions::WaitWhileHeld() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_; });
}
void RecordingSessionActions::Show() { Record("ShowBlankingWindow"); }

void RecordingSessionActions::Close() { Record("CloseBlankingWindow"); }

void RecordingSessionActions::SetMonitorPower(bool off) {
  Record(WithFlag("SetMonitorPower", off));
}

bool RecordingSessionActions::SetKeyboardFilter(bool enabled) {
  Record(WithFlag("SetKeyboardFilter", enabled));
  std::lock_guard lock(mutex_);
  return filterResult_;
}

bool RecordingSessionActions::SetMouseFilter(bool enabled) {
  Record(WithFlag("SetMouseFilter", enabled));
  std::lock_guard lock(mutex_);
  return filterResult_;
}

void RecordingSessionActions::SetFilterResult(bool result) {
  std::lock_guard lock(mutex_);
  filterResult_ = result;
}

std::vector<std::string> RecordingSessionActions::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingSessionActions::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace fernhold::platform
