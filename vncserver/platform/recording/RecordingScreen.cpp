#include "vncserver/platform/recording/RecordingScreen.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vncserver/platform/recording/RecordingDesktops.h"

namespace fernhold::platform {

RecordingScreen::RecordingScreen(int width, int height, int bitsPerPixel)
    : width_(width), height_(height), pointerX_(width / 2), pointerY_(height / 2) {
  format_.bitsPerPixel = bitsPerPixel;
  if (bitsPerPixel == 16) {
    format_.redMask = 0xF800;
    format_.greenMask = 0x07E0;
    format_.blueMask = 0x001F;
  }
}

// ---- ScreenDevice ----

bool RecordingScreen::Open(std::string& error) {
  std::lock_guard lock(mutex_);
  ++openCount_;
  if (!openError_.empty()) {
    error = openError_;
    return false;
  }
  open_ = true;
  openWidth_ = width_;
  openHeight_ = height_;
  openFormat_ = format_;
  return true;
}

void RecordingScreen::CloseScreen() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

int RecordingScreen::Width() const { return Get(openWidth_); }

int RecordingScreen::Height() const { return Get(openHeight_); }

ScreenFormat RecordingScreen::Format() const { return Get(openFormat_); }

bool RecordingScreen::Capture(const TVNCRectItem& r, uint8_t* image, int stride) {
  std::lock_guard lock(mutex_);
  captures_.push_back(r);
  if (!open_ || lost_) return false;
  const TVNCRectItem clipped =
      Intersect(r, {0, 0, std::min(openWidth_, width_), std::min(openHeight_, height_)});
  const std::vector<uint32_t>* picture = ShownPictureLocked();
  if (desktops_ != nullptr && desktops_->CurrentDesktopName() != desktops_->InputDesktopName()) {
    picture = nullptr;
  }
  const int bytes = openFormat_.bitsPerPixel / 8;
  const size_t length = static_cast<size_t>(clipped.Right - clipped.Left);
  for (int y = clipped.Top; y < clipped.Bottom; ++y) {
    uint8_t* row = image + static_cast<size_t>(y) * static_cast<size_t>(stride) +
                   static_cast<size_t>(clipped.Left) * bytes;
    if (picture == nullptr) {
      std::memset(row, 0, length * bytes);
      continue;
    }
    const uint32_t* source = picture->data() + static_cast<size_t>(y) * width_ + clipped.Left;
    if (bytes == 4 && std::endian::native == std::endian::little) {
      std::memcpy(row, source, length * 4);
      continue;
    }
    for (size_t x = 0; x < length; ++x) {
      const uint32_t pixel = source[x];
      for (int b = 0; b < bytes; ++b) row[x * bytes + b] = static_cast<uint8_t>(pixel >> (8 * b));
    }
  }
  return true;
}

bool RecordingScreen::PointerPosition(int& x, int& y) {
  std::lock_guard lock(mutex_);
  if (!pointerReadable_ || lost_) return false;
  x = pointerX_;
  y = pointerY_;
  return true;
}

bool RecordingScreen::CurrentCursor(CursorShape& shape) {
  std::lock_guard lock(mutex_);
  if (!cursorReadable_ || lost_) return false;
  shape = cursor_;
  return true;
}

bool RecordingScreen::NoticesAvailable() { return Get(noticesAvailable_); }

bool RecordingScreen::StartNotices() {
  std::lock_guard lock(mutex_);
  ++startNoticesCount_;
  noticesActive_ = startNoticesResult_ && noticesAvailable_;
  return noticesActive_;
}

void RecordingScreen::StopNotices() {
  std::lock_guard lock(mutex_);
  ++stopNoticesCount_;
  noticesActive_ = false;
}

ScreenNotice RecordingScreen::NextNotice() {
  std::lock_guard lock(mutex_);
  if (notices_.empty()) return {};
  ScreenNotice notice = notices_.front();
  notices_.pop_front();
  return notice;
}

void RecordingScreen::WaitForNotice(int timeoutMilliseconds) {
  std::unique_lock lock(mutex_);
  ++waitCount_;
  ++waiting_;
  changed_.notify_all();
  auto ready = [&] { return !notices_.empty() || lost_; };
  if (timeoutMilliseconds < 0) {
    changed_.wait(lock, ready);
  } else {
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), ready);
  }
  --waiting_;
}

void RecordingScreen::Wake() { PostNotice(ScreenNotice::Kind::Wake); }

bool RecordingScreen::Lost() const { return Get(lost_); }

// ---- Test controls ----

std::vector<uint32_t>& RecordingScreen::PictureLocked(const std::string& desktop) {
  std::string key = desktop;
  if (desktops_ != nullptr && key.empty()) key = desktops_->InputDesktopName();
  std::vector<uint32_t>& picture = pictures_[key];
  picture.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
  return picture;
}

const std::vector<uint32_t>* RecordingScreen::ShownPictureLocked() const {
  const std::string key = desktops_ != nullptr ? desktops_->InputDesktopName() : "";
  auto it = pictures_.find(key);
  return it == pictures_.end() || it->second.empty() ? nullptr : &it->second;
}

void RecordingScreen::AttachDesktops(RecordingDesktops* desktops) {
  std::lock_guard lock(mutex_);
  desktops_ = desktops;
}

void RecordingScreen::Fill(const TVNCRectItem& r, uint32_t pixel, const std::string& desktop) {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t>& picture = PictureLocked(desktop);
  const TVNCRectItem clipped = Intersect(r, {0, 0, width_, height_});
  for (int y = clipped.Top; y < clipped.Bottom; ++y) {
    std::fill_n(picture.begin() + static_cast<ptrdiff_t>(y) * width_ + clipped.Left,
                clipped.Right - clipped.Left, pixel);
  }
}

void RecordingScreen::SetPixel(int x, int y, uint32_t pixel, const std::string& desktop) {
  Fill({x, y, x + 1, y + 1}, pixel, desktop);
}

uint32_t RecordingScreen::Pixel(int x, int y, const std::string& desktop) const {
  std::lock_guard lock(mutex_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  std::string key = desktop;
  if (desktops_ != nullptr && key.empty()) key = desktops_->InputDesktopName();
  auto it = pictures_.find(key);
  if (it == pictures_.end() || it->second.empty()) return 0;
  return it->second[static_cast<size_t>(y) * width_ + x];
}

void RecordingScreen::SetFormat(const ScreenFormat& format) { Set(format_, format); }

void RecordingScreen::Resize(int width, int height) {
  {
    std::lock_guard lock(mutex_);
    width_ = width;
    height_ = height;
    pictures_.clear();
  }
  PostNotice(ScreenNotice::Kind::ScreenChanged);
}

void RecordingScreen::SetPointer(int x, int y) {
  std::lock_guard lock(mutex_);
  pointerX_ = x;
  pointerY_ = y;
}

void RecordingScreen::SetPointerReadable(bool readable) { Set(pointerReadable_, readable); }

void RecordingScreen::SetCursor(const CursorShape& shape) {
  std::lock_guard lock(mutex_);
  cursor_ = shape;
  cursorReadable_ = shape.width > 0 && shape.height > 0 &&
                    shape.argb.size() >= static_cast<size_t>(shape.width * shape.height);
}

void RecordingScreen::SetCursorReadable(bool readable) { Set(cursorReadable_, readable); }

void RecordingScreen::SetOpenError(const std::string& error) { Set(openError_, error); }

void RecordingScreen::SetNoticesAvailable(bool available) { Set(noticesAvailable_, available); }

void RecordingScreen::SetStartNoticesResult(bool result) { Set(startNoticesResult_, result); }

void RecordingScreen::PostNotices(const std::vector<ScreenNotice>& notices) {
  std::lock_guard lock(mutex_);
  notices_.insert(notices_.end(), notices.begin(), notices.end());
  changed_.notify_all();
}

void RecordingScreen::PostRect(const TVNCRectItem& r) {
  PostNotices({ScreenNotice{ScreenNotice::Kind::Rect, r}});
}

void RecordingScreen::PostNotice(ScreenNotice::Kind kind) { PostNotices({ScreenNotice{kind, {}}}); }

void RecordingScreen::SetLost() {
  std::lock_guard lock(mutex_);
  lost_ = true;
  changed_.notify_all();
}

// ---- Observations ----

std::vector<TVNCRectItem> RecordingScreen::Captures() const { return Get(captures_); }

void RecordingScreen::ClearCaptures() {
  std::lock_guard lock(mutex_);
  captures_.clear();
}

int RecordingScreen::OpenCount() const { return Get(openCount_); }

int RecordingScreen::StartNoticesCount() const { return Get(startNoticesCount_); }

int RecordingScreen::StopNoticesCount() const { return Get(stopNoticesCount_); }

bool RecordingScreen::NoticesActive() const { return Get(noticesActive_); }

uint64_t RecordingScreen::WaitCount() const { return Get(waitCount_); }

bool RecordingScreen::WaitUntilIdle(std::chrono::milliseconds timeout, uint64_t afterWaits) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, timeout, [&] { return waiting_ > 0 && notices_.empty() && waitCount_ > afterWaits; });
}

}  // namespace fernhold::platform
