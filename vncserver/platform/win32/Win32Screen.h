#pragma once
// The primary screen through GDI: the screen's device context copied with BitBlt into a DIB
// section of the screen's own format, the cursor rendered with DrawIconEx, and the hook
// library's thread messages as change notices.
//
// The hook library is an outside component: when it cannot be loaded NoticesAvailable says so
// and the capture thread polls (it tells the user through the host's notifier, never with a
// message box of ours: a box would stop a service or a headless host until someone clicks).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vncserver/platform/Screen.h"

namespace fernhold::platform {

class Win32Screen final : public ScreenDevice {
 public:
  // The hook library's thread messages (the numbers it is given by SetHooks).
  static constexpr UINT kHookRectMessage = 1324;
  static constexpr UINT kHookSpareMessage = 1325;
  static constexpr UINT kHookCursorMessage = 1326;

  struct Options {
    // The server's CaptureAlphaBlending, asked at every capture: true copies layered
    // (alpha-blended) windows too. Empty: false, the server's default.
    std::function<bool()> captureAlphaBlending;
    // The hook library's file; looked up the way LoadLibraryA looks.
    std::string hookLibrary = "dadavar.dll";
    // The primary screen's size in pixels; empty: GetSystemMetrics. Tests replace it to
    // stand for a resolution change.
    std::function<SIZE()> screenSize;
  };

  Win32Screen();
  explicit Win32Screen(Options options);
  // Removes the hooks when still set, unloads the hook library and frees the GDI objects.
  ~Win32Screen() override;
  Win32Screen(const Win32Screen&) = delete;
  Win32Screen& operator=(const Win32Screen&) = delete;

  // Open may run on the thread that starts the server; every other method except Wake runs on
  // the capture thread.
  bool Open(std::string& error) override;
  void CloseScreen() override;
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  ScreenFormat Format() const override { return format_; }
  bool Capture(const TVNCRectItem& r, uint8_t* image, int stride) override;
  bool PointerPosition(int& x, int& y) override;
  // The cursor the hook library last reported, else the standard arrow.
  bool CurrentCursor(CursorShape& shape) override;

  // Loads the hook library (once) and finds SetHooks in it.
  bool NoticesAvailable() override;
  // SetHooks for the calling thread, which from then on receives the library's messages.
  bool StartNotices() override;
  void StopNotices() override;
  // A resolution or colour-depth change since Open comes first (once), then Wake, then the
  // thread's messages in their order; other messages are dispatched.
  ScreenNotice NextNotice() override;
  void WaitForNotice(int timeoutMilliseconds) override;
  // Thread-safe.
  void Wake() override;
  // A Windows screen does not go away.
  bool Lost() const override { return false; }

 private:
  using SetHooksFn = BOOL(WINAPI*)(DWORD, UINT, UINT, UINT);
  using UnSetHooksFn = BOOL(WINAPI*)(DWORD);

  SIZE ScreenSize() const;
  int ScreenBitCount() const;
  bool ReadFormat(HBITMAP compatible, std::string& error);
  // Renders the cursor on black and on white and derives premultiplied ARGB from the pair.
  bool RenderCursor(HCURSOR cursor, CursorShape& shape);

  const Options options_;
  HDC screenDC_ = nullptr;
  HDC memoryDC_ = nullptr;
  HBITMAP captureImage_ = nullptr;
  uint8_t* captureBits_ = nullptr;
  int captureStride_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bitCount_ = 0;
  ScreenFormat format_;
  bool changeReported_ = false;

  HMODULE hookLib_ = nullptr;
  bool hookLoadTried_ = false;
  SetHooksFn setHooks_ = nullptr;
  UnSetHooksFn unSetHooks_ = nullptr;
  bool hooksActive_ = false;
  DWORD hookThread_ = 0;
  HCURSOR hookCursor_ = nullptr;

  HCURSOR shapeCursor_ = nullptr;  // the cursor `shape_` was rendered from
  CursorShape shape_;

  HANDLE wakeEvent_ = nullptr;
  std::atomic<bool> wakePending_{false};
};

}  // namespace fernhold::platform
