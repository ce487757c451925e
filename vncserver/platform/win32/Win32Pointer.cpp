#include "vncserver/platform/win32/Win32Pointer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace fernhold::platform {
namespace {

// The caller normalises a pixel x as round(x * 65535 / extent); the system maps an absolute
// position back as floor(dx * extent / 65536), which lands one pixel short of x for many
// positions (y = 100 of 768 rows gives 8533, which the system puts on row 99). Recover the
// pixel by rounding, then give the smallest value the system maps onto it.
int SystemPosition(int normalised, int extent) {
  if (extent <= 0) return normalised;
  const int64_t pixel = std::clamp<int64_t>(
      (2 * int64_t{normalised} * extent + 65535) / (2 * 65535), 0, extent - 1);
  return static_cast<int>(std::min<int64_t>((pixel * 65536 + extent - 1) / extent, 65535));
}

}  // namespace

int Win32Pointer::ScreenWidth() { return GetSystemMetrics(SM_CXSCREEN); }

int Win32Pointer::ScreenHeight() { return GetSystemMetrics(SM_CYSCREEN); }

bool Win32Pointer::ButtonsSwapped() { return GetSystemMetrics(SM_SWAPBUTTON) != 0; }

void Win32Pointer::MouseEvent(uint32_t flags, int dx, int dy, int wheelData) {
  if ((flags & kMouseMove) != 0) {
    dx = SystemPosition(dx, GetSystemMetrics(SM_CXSCREEN));
    dy = SystemPosition(dy, GetSystemMetrics(SM_CYSCREEN));
  }
  // The wheel data is a signed count carried in a DWORD.
  mouse_event(flags, static_cast<DWORD>(dx), static_cast<DWORD>(dy),
              static_cast<DWORD>(wheelData), 0);
}

}  // namespace fernhold::platform
