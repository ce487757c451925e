#include "vncserver/platform/win32/Win32Screen.h"

#include <algorithm>
#include <cstring>

#include "vncserver/base/TraceMessage.h"

namespace fernhold::platform {
namespace {

// A bitmap header followed by room for 256 colour entries; the three colour masks of a
// bit-fields format stand in the first three.
struct BitmapDescription {
  BITMAPINFOHEADER header;
  DWORD colours[256];
};

// A 32-bit top-down DIB section of width x height, selected into nothing.
HBITMAP CreateArgbSection(HDC dc, int width, int height, uint32_t** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  *bits = static_cast<uint32_t*>(pixels);
  return bitmap;
}

}  // namespace

Win32Screen::Win32Screen() : Win32Screen(Options{}) {}

Win32Screen::Win32Screen(Options options)
    : options_(std::move(options)),
      wakeEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

Win32Screen::~Win32Screen() {
  StopNotices();
  CloseScreen();
  if (hookLib_ != nullptr) FreeLibrary(hookLib_);
  if (wakeEvent_ != nullptr) CloseHandle(wakeEvent_);
}

SIZE Win32Screen::ScreenSize() const {
  if (options_.screenSize) return options_.screenSize();
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

int Win32Screen::ScreenBitCount() const {
  return screenDC_ == nullptr ? 0 : GetDeviceCaps(screenDC_, BITSPIXEL);
}

bool Win32Screen::Open(std::string& error) {
  CloseScreen();
  screenDC_ = GetDC(nullptr);
  if (screenDC_ == nullptr) {
    TraceMessage("failed to get display context");
    error = "failed to get display context";
    return false;
  }
  const SIZE size = ScreenSize();
  width_ = size.cx;
  height_ = size.cy;
  memoryDC_ = CreateCompatibleDC(screenDC_);
  HBITMAP compatible =
      memoryDC_ == nullptr ? nullptr : CreateCompatibleBitmap(screenDC_, width_, height_);
  const bool formatRead = compatible != nullptr && ReadFormat(compatible, error);
  if (compatible != nullptr) DeleteObject(compatible);
  if (!formatRead) {
    if (error.empty()) error = "unable to get display format";
    CloseScreen();
    return false;
  }
  changeReported_ = false;
  return true;
}

bool Win32Screen::ReadFormat(HBITMAP compatible, std::string& error) {
  // The header is zeroed but for its size, so the bit count is 0: the first query fills the
  // header, the second the colour masks.
  BitmapDescription description{};
  description.header.biSize = sizeof description.header;
  auto* info = reinterpret_cast<BITMAPINFO*>(&description);
  if (GetDIBits(memoryDC_, compatible, 0, 1, nullptr, info, DIB_RGB_COLORS) == 0) {
    error = "unable to get display format";
    return false;
  }
  if (GetDIBits(memoryDC_, compatible, 0, 1, nullptr, info, DIB_RGB_COLORS) == 0) {
    error = "unable to get display colour info";
    return false;
  }
  bitCount_ = description.header.biBitCount;
  if (bitCount_ != 16 && bitCount_ != 32) {
    error = "The screen uses " + std::to_string(bitCount_) +
            " bits per pixel; only 16- and 32-bit screens can be served.";
    return false;
  }
  const bool bitFields = description.header.biCompression == BI_BITFIELDS;
  format_.bitsPerPixel = bitCount_;
  if (bitFields) {
    format_.redMask = description.colours[0];
    format_.greenMask = description.colours[1];
    format_.blueMask = description.colours[2];
  } else if (bitCount_ == 16) {
    format_.redMask = 0x7C00;
    format_.greenMask = 0x03E0;
    format_.blueMask = 0x001F;
  } else {
    format_.redMask = 0xFF0000;
    format_.greenMask = 0x00FF00;
    format_.blueMask = 0x0000FF;
  }
  format_.trueColour = (GetDeviceCaps(memoryDC_, RASTERCAPS) & RC_PALETTE) == 0;

  // The capture image in the same format, rows top-down like the caller's copy, so a captured
  // area goes over row by row.
  description.header.biWidth = width_;
  description.header.biHeight = -height_;
  description.header.biSizeImage = 0;
  void* bits = nullptr;
  captureImage_ = CreateDIBSection(screenDC_, info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (captureImage_ == nullptr || bits == nullptr) {
    error = "Cannot create a " + std::to_string(width_) + " x " + std::to_string(height_) +
            " screen image.";
    return false;
  }
  captureBits_ = static_cast<uint8_t*>(bits);
  captureStride_ = (width_ * (bitCount_ / 8) + 3) & ~3;
  return true;
}

void Win32Screen::CloseScreen() {
  if (captureImage_ != nullptr) DeleteObject(captureImage_);
  if (memoryDC_ != nullptr) DeleteDC(memoryDC_);
  if (screenDC_ != nullptr) ReleaseDC(nullptr, screenDC_);
  captureImage_ = nullptr;
  captureBits_ = nullptr;
  memoryDC_ = nullptr;
  screenDC_ = nullptr;
}

bool Win32Screen::Capture(const TVNCRectItem& r, uint8_t* image, int stride) {
  if (captureImage_ == nullptr) return false;
  if (r.Empty()) return true;
  // The caller clips; a rectangle outside the image would write past the caller's buffer.
  if (r.Left < 0 || r.Top < 0 || r.Right > width_ || r.Bottom > height_) return false;
  HGDIOBJ previous = SelectObject(memoryDC_, captureImage_);
  if (previous == nullptr || previous == HGDI_ERROR) return false;
  const bool alpha = options_.captureAlphaBlending && options_.captureAlphaBlending();
  const DWORD operation = alpha ? SRCCOPY | CAPTUREBLT : SRCCOPY;
  const int width = r.Right - r.Left;
  const BOOL copied = BitBlt(memoryDC_, r.Left, r.Top, width, r.Bottom - r.Top, screenDC_,
                             r.Left, r.Top, operation);
  SelectObject(memoryDC_, previous);
  if (!copied) return false;
  // GDI may batch: the section's memory is only certain after a flush.
  GdiFlush();
  const size_t bytesPerPixel = static_cast<size_t>(bitCount_ / 8);
  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
  const size_t offset = static_cast<size_t>(r.Left) * bytesPerPixel;
  for (int y = r.Top; y < r.Bottom; ++y) {
    std::memcpy(image + static_cast<size_t>(y) * stride + offset,
                captureBits_ + static_cast<size_t>(y) * captureStride_ + offset, rowBytes);
  }
  return true;
}

bool Win32Screen::PointerPosition(int& x, int& y) {
  POINT point{};
  if (!GetCursorPos(&point)) return false;
  x = point.x;
  y = point.y;
  return true;
}

bool Win32Screen::CurrentCursor(CursorShape& shape) {
  HCURSOR cursor = hookCursor_ != nullptr ? hookCursor_ : LoadCursor(nullptr, IDC_ARROW);
  if (cursor == nullptr) return false;
  if (cursor != shapeCursor_) {
    if (!RenderCursor(cursor, shape_)) {
      shapeCursor_ = nullptr;
      return false;
    }
    shapeCursor_ = cursor;
  }
  shape = shape_;
  return true;
}

bool Win32Screen::RenderCursor(HCURSOR cursor, CursorShape& shape) {
  ICONINFO icon{};
  if (!GetIconInfo(cursor, &icon)) return false;
  if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
  if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
  const int width = GetSystemMetrics(SM_CXCURSOR);
  const int height = GetSystemMetrics(SM_CYCURSOR);
  if (width <= 0 || height <= 0) return false;

  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return false;
  uint32_t* onBlack = nullptr;
  uint32_t* onWhite = nullptr;
  HBITMAP black = CreateArgbSection(dc, width, height, &onBlack);
  HBITMAP white = CreateArgbSection(dc, width, height, &onWhite);
  bool drawn = black != nullptr && white != nullptr;
  // The same drawing the system does on the screen (mask, then colour, with the cursor's
  // own alpha), once over black and once over white.
  for (auto [bitmap, fill] : {std::pair{black, BLACKNESS}, std::pair{white, WHITENESS}}) {
    if (!drawn) break;
    HGDIOBJ previous = SelectObject(dc, bitmap);
    drawn = previous != nullptr && previous != HGDI_ERROR && PatBlt(dc, 0, 0, width, height, fill) &&
            DrawIconEx(dc, 0, 0, cursor, 0, 0, 0, nullptr, DI_NORMAL | DI_COMPAT);
    if (previous != nullptr && previous != HGDI_ERROR) SelectObject(dc, previous);
  }
  if (drawn) {
    GdiFlush();
    shape.width = width;
    shape.height = height;
    shape.hotX = static_cast<int>(icon.xHotspot);
    shape.hotY = static_cast<int>(icon.yHotspot);
    shape.argb.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < shape.argb.size(); ++i) {
      // Over black a pixel shows its premultiplied colour; over white that plus what the
      // transparency lets through. A pixel that inverts (brighter over black) counts as opaque.
      int through = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        through = std::max(through, static_cast<int>((onWhite[i] >> shift) & 0xFF) -
                                        static_cast<int>((onBlack[i] >> shift) & 0xFF));
      }
      const uint32_t alpha = static_cast<uint32_t>(255 - through);
      uint32_t pixel = alpha << 24;
      for (int shift = 0; shift < 24; shift += 8) {
        pixel |= std::min((onBlack[i] >> shift) & 0xFF, alpha) << shift;
      }
      shape.argb[i] = pixel;
    }
  }
  if (black != nullptr) DeleteObject(black);
  if (white != nullptr) DeleteObject(white);
  DeleteDC(dc);
  return drawn;
}

bool Win32Screen::NoticesAvailable() {
  if (!hookLoadTried_) {
    hookLoadTried_ = true;
    // No error box for a missing or broken library: the caller reports it.
    const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    hookLib_ = LoadLibraryA(options_.hookLibrary.c_str());
    SetErrorMode(mode);
    if (hookLib_ != nullptr) {
      setHooks_ = reinterpret_cast<SetHooksFn>(
          reinterpret_cast<void*>(GetProcAddress(hookLib_, "SetHooks")));
      unSetHooks_ = reinterpret_cast<UnSetHooksFn>(
          reinterpret_cast<void*>(GetProcAddress(hookLib_, "UnSetHooks")));
    }
  }
  return setHooks_ != nullptr;
}

bool Win32Screen::StartNotices() {
  if (setHooks_ == nullptr) return false;
  if (hooksActive_) return true;
  hookThread_ = GetCurrentThreadId();
  // The library posts to this thread: its message queue must exist before it does.
  MSG message;
  PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  hooksActive_ =
      setHooks_(hookThread_, kHookRectMessage, kHookSpareMessage, kHookCursorMessage) != 0;
  return hooksActive_;
}

void Win32Screen::StopNotices() {
  if (hooksActive_ && unSetHooks_ != nullptr) unSetHooks_(hookThread_);
  hooksActive_ = false;
}

ScreenNotice Win32Screen::NextNotice() {
  ScreenNotice notice;
  if (!changeReported_ && screenDC_ != nullptr) {
    const SIZE size = ScreenSize();
    if (size.cx != width_ || size.cy != height_ || ScreenBitCount() != bitCount_) {
      changeReported_ = true;
      notice.kind = ScreenNotice::Kind::ScreenChanged;
      return notice;
    }
  }
  if (wakePending_.exchange(false)) {
    notice.kind = ScreenNotice::Kind::Wake;
    return notice;
  }
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == kHookRectMessage) {
      // Each coordinate a signed 16-bit value; Right and Bottom exclusive.
      const auto low = [](uintptr_t v) { return static_cast<int16_t>(v & 0xFFFF); };
      const auto high = [](uintptr_t v) { return static_cast<int16_t>((v >> 16) & 0xFFFF); };
      const auto first = static_cast<uintptr_t>(message.wParam);
      const auto second = static_cast<uintptr_t>(message.lParam);
      notice.kind = ScreenNotice::Kind::Rect;
      notice.rect = {low(first), high(first), low(second), high(second)};
      return notice;
    }
    if (message.message == kHookCursorMessage) {
      hookCursor_ = reinterpret_cast<HCURSOR>(message.wParam);
      notice.kind = ScreenNotice::Kind::Cursor;
      return notice;
    }
    DispatchMessageA(&message);
  }
  return notice;
}

void Win32Screen::WaitForNotice(int timeoutMilliseconds) {
  if (wakePending_.load()) return;
  const DWORD wait = timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds);
  // Messages already in the queue count too, not only those that arrive from now on.
  MsgWaitForMultipleObjectsEx(1, &wakeEvent_, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void Win32Screen::Wake() {
  wakePending_ = true;
  SetEvent(wakeEvent_);
}

}  // namespace fernhold::platform
