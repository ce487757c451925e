#pragma once
// A screen that exists only in memory: tests paint it, move its pointer, change its cursor and
// post the change notices a real display would send, and see what the capture thread asked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vncserver/platform/Screen.h"

namespace fernhold::platform {

class RecordingDesktops;

class RecordingScreen : public ScreenDevice {
 public:
  // Pixels are held as native values of bitsPerPixel (16 or 32; any other count is passed on as
  // it is, for the capture to refuse) with the usual masks (5-6-5, or 8-8-8 in the low 24 bits).
  // The pointer starts at the centre, as on a fresh X server; the cursor shape is unreadable until
  // SetCursor, so the capture draws its built-in arrow there.
  RecordingScreen(int width, int height, int bitsPerPixel = 32);

  // ScreenDevice. Thread-safe.
  bool Open(std::string& error) override;
  void CloseScreen() override;
  int Width() const override;
  int Height() const override;
  ScreenFormat Format() const override;
  // Copies from the picture of the input desktop; a thread attached to another desktop (with
  // AttachDesktops) gets black, as a real desktop system gives it nothing of the shown one.
  bool Capture(const TVNCRectItem& r, uint8_t* image, int stride) override;
  bool PointerPosition(int& x, int& y) override;
  bool CurrentCursor(CursorShape& shape) override;
  bool NoticesAvailable() override;
  bool StartNotices() override;
  void StopNotices() override;
  ScreenNotice NextNotice() override;
  void WaitForNotice(int timeoutMilliseconds) override;
  void Wake() override;
  bool Lost() const override;

  // Test controls. Thread-safe.
  // Gives each desktop its own picture; painting without a desktop name paints the input one.
  void AttachDesktops(RecordingDesktops* desktops);
  void Fill(const TVNCRectItem& r, uint32_t pixel, const std::string& desktop = "");
  void SetPixel(int x, int y, uint32_t pixel, const std::string& desktop = "");
  uint32_t Pixel(int x, int y, const std::string& desktop = "") const;
  // Format and size take effect at the next Open; Resize also clears the pictures and posts a
  // ScreenChanged notice.
  void SetFormat(const ScreenFormat& format);
  void Resize(int width, int height);
  void SetPointer(int x, int y);
  void SetPointerReadable(bool readable);
  // The cursor shape; an unusable one (or SetCursorReadable(false)) makes CurrentCursor fail.
  void SetCursor(const CursorShape& shape);
  void SetCursorReadable(bool readable);
  void SetOpenError(const std::string& error);  // empty: Open succeeds
  void SetNoticesAvailable(bool available);
  void SetStartNoticesResult(bool result);
  // Queues notices atomically, so that a burst is seen as one.
  void PostNotices(const std::vector<ScreenNotice>& notices);
  void PostRect(const TVNCRectItem& r);
  void PostNotice(ScreenNotice::Kind kind);
  // The display goes away for good; waits return.
  void SetLost();

  // Observations. Thread-safe.
  std::vector<TVNCRectItem> Captures() const;
  void ClearCaptures();
  int OpenCount() const;
  int StartNoticesCount() const;
  int StopNoticesCount() const;
  bool NoticesActive() const;
  // How many times WaitForNotice was entered.
  uint64_t WaitCount() const;
  // Waits until a thread sits in WaitForNotice with nothing queued, having entered it more than
  // afterWaits times in all. False on timeout.
  bool WaitUntilIdle(std::chrono::milliseconds timeout, uint64_t afterWaits = 0) const;

 private:
  template <class T>
  T Get(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T, class V>
  void Set(T& field, V&& value) {
    std::lock_guard lock(mutex_);
    field = std::forward<V>(value);
  }
  std::vector<uint32_t>& PictureLocked(const std::string& desktop);
  const std::vector<uint32_t>* ShownPictureLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  RecordingDesktops* desktops_ = nullptr;
  int width_;
  int height_;
  ScreenFormat format_;
  // What Open saw.
  bool open_ = false;
  int openWidth_ = 0;
  int openHeight_ = 0;
  ScreenFormat openFormat_;
  std::map<std::string, std::vector<uint32_t>> pictures_;
  int pointerX_ = 0;
  int pointerY_ = 0;
  bool pointerReadable_ = true;
  CursorShape cursor_;
  bool cursorReadable_ = false;
  std::string openError_;
  bool noticesAvailable_ = true;
  bool startNoticesResult_ = true;
  bool noticesActive_ = false;
  std::deque<ScreenNotice> notices_;
  bool lost_ = false;
  std::vector<TVNCRectItem> captures_;
  int openCount_ = 0;
  int startNoticesCount_ = 0;
  int stopNoticesCount_ = 0;
  uint64_t waitCount_ = 0;
  int waiting_ = 0;
};

}  // namespace fernhold::platform
