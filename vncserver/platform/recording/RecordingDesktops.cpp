#include "vncserver/platform/recording/RecordingDesktops.h"

#include <algorithm>
#include <utility>

namespace fernhold::platform {

RecordingDesktops::RecordingDesktops(std::vector<std::string> names) : names_(std::move(names)) {
  if (names_.empty()) names_.push_back("Default");
  input_ = names_.front();
  open_[kStartDesktop] = names_.front();
}

DesktopHandle RecordingDesktops::ThreadDesktopLocked() const {
  auto it = attached_.find(std::this_thread::get_id());
  return it == attached_.end() ? kStartDesktop : it->second;
}

DesktopHandle RecordingDesktops::OpenLocked(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) return kNoDesktop;
  const DesktopHandle handle = next_++;
  open_[handle] = name;
  return handle;
}

DesktopHandle RecordingDesktops::ThreadDesktop() {
  std::lock_guard lock(mutex_);
  return ThreadDesktopLocked();
}

DesktopHandle RecordingDesktops::OpenInputDesktop() {
  std::lock_guard lock(mutex_);
  if (openInputFails_) return kNoDesktop;
  return OpenLocked(input_);
}

DesktopHandle RecordingDesktops::OpenDesktop(const std::string& name) {
  std::lock_guard lock(mutex_);
  return OpenLocked(name);
}

bool RecordingDesktops::DesktopName(DesktopHandle desktop, std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(desktop);
  if (it == open_.end()) return false;
  name = it->second;
  return true;
}

bool RecordingDesktops::SetThreadDesktop(DesktopHandle desktop) {
  std::lock_guard lock(mutex_);
  if (switchFails_ || !open_.contains(desktop)) return false;
  attached_[std::this_thread::get_id()] = desktop;
  return true;
}

bool RecordingDesktops::CloseDesktop(DesktopHandle desktop) {
  std::lock_guard lock(mutex_);
  if (desktop == kStartDesktop || !open_.contains(desktop)) return false;
  for (const auto& [thread, handle] : attached_) {
    if (handle == desktop) return false;
  }
  open_.erase(desktop);
  return true;
}

void RecordingDesktops::PostSecureAttention() {
  std::lock_guard lock(mutex_);
  secureAttention_.push_back(open_[ThreadDesktopLocked()]);
}

bool RecordingDesktops::SetInputDesktop(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) return false;
  input_ = name;
  return true;
}

std::string RecordingDesktops::InputDesktopName() const {
  std::lock_guard lock(mutex_);
  return input_;
}

std::string RecordingDesktops::CurrentDesktopName() const {
  std::lock_guard lock(mutex_);
  return open_.at(ThreadDesktopLocked());
}

void RecordingDesktops::SetOpenInputFails(bool fails) {
  std::lock_guard lock(mutex_);
  openInputFails_ = fails;
}

void RecordingDesktops::SetSwitchFails(bool fails) {
  std::lock_guard lock(mutex_);
  switchFails_ = fails;
}

std::vector<std::string> RecordingDesktops::SecureAttentionPosts() const {
  std::lock_guard lock(mutex_);
  return secureAttention_;
}

int RecordingDesktops::OpenHandleCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size()) - 1;
}

}  // namespace fernhold::platform
