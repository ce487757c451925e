/*
 * Covers the primary screen with a top-most, borderless tool popup that is made lazily on the
 * first Show and kept until destruction. The object's pointer sits in the window's user data, so
 * the window procedure sends timer ticks to Cover and background erases to PaintBackground. Show
 * turns the window layered, click-through and partly opaque at kAlpha, starts the timer, shows it
 * without activation and covers at once. Close stops the timer and hides the window, and the
 * destructor closes it before destroying it. Create must run before any member that reads window_.
 */
#include "vncserver/platform/win32/Win32BlankingWindow.h"

#include <windows.h>

#include <utility>

namespace fernhold::platform {
namespace {

constexpr char kClassName[] = "Tblank_F";
constexpr char kCaption[] = "blank_F";
constexpr UINT_PTR kTimerId = 1;

// The user data is set only after CreateWindowExA returns, so messages sent during creation find
// self null; the checks below then fall back to default handling.
LRESULT CALLBACK BlankingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self =
      reinterpret_cast<Win32BlankingWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  switch (message) {
    case WM_TIMER:
      // A timer with another id, or a tick before the pointer is set, goes to DefWindowProcA.
      if (self != nullptr && wParam == kTimerId) {
        self->Cover();
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      if (self != nullptr) self->PaintBackground(reinterpret_cast<HDC>(wParam));
      // Answering 1 marks the background as erased, even with no object to paint it.
      return 1;
    case WM_CTLCOLORSTATIC:
      // A static child control gets a transparent text background and no brush, so the blanking
      // background shows through it.
      SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    default:
      break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

Win32BlankingWindow::Win32BlankingWindow(std::string background)
    : background_(std::move(background)) {}

Win32BlankingWindow::~Win32BlankingWindow() {
  // A window that was never made has nothing to close or destroy.
  if (window_ == nullptr) return;
  Close();
  DestroyWindow(static_cast<HWND>(window_));
}

bool Win32BlankingWindow::Create() {
  // Show calls this each time, so a window already made is reused.
  if (window_ != nullptr) return true;
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = BlankingWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  // A second window of the class (another server in the process) finds it registered.
  if (!RegisterClassA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // A tool window: it has no button on the task bar for a user to bring it back with.
  HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName, kCaption, WS_POPUP,
                                0, 0, GetSystemMetrics(SM_CXSCREEN),
                                GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return false;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  window_ = window;
  return true;
}

void Win32BlankingWindow::Show() {
  // A repeated Show while the timer runs does nothing.
  if (!Create() || timerRunning_) return;
  HWND window = static_cast<HWND>(window_);
  SetWindowLongA(window, GWL_EXSTYLE,
                 GetWindowLongA(window, GWL_EXSTYLE) | WS_EX_LAYERED | WS_EX_TRANSPARENT);
  // The key colour is given but unused: LWA_ALPHA alone.
  SetLayeredWindowAttributes(window, RGB(255, 255, 255), kAlpha, LWA_ALPHA);
  // Records whether SetTimer succeeded; without it the window still shows but is not put back on
  // top each tick.
  timerRunning_ = SetTimer(window, kTimerId, kTimerMilliseconds, nullptr) != 0;
  // Shown without taking the focus from what the viewer works in; covered at once rather than
  // at the first tick.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  Cover();
}

void Win32BlankingWindow::Close() {
  if (window_ == nullptr) return;
  HWND window = static_cast<HWND>(window_);
  if (timerRunning_) KillTimer(window, kTimerId);
  timerRunning_ = false;
  // The window is hidden but kept for the next Show.
  ShowWindow(window, SW_HIDE);
}

void Win32BlankingWindow::Cover() {
  if (window_ == nullptr) return;
  // Flags of 0 move, size and reorder at once, so a new resolution is matched within one tick.
  SetWindowPos(static_cast<HWND>(window_), HWND_TOPMOST, 0, 0, GetSystemMetrics(SM_CXSCREEN),
               GetSystemMetrics(SM_CYSCREEN), 0);
}

void Win32BlankingWindow::PaintBackground(void* target) {
  HDC dc = static_cast<HDC>(target);
  // Read at each paint, as a picture put in place while blanked should show.
  HBITMAP picture = static_cast<HBITMAP>(
      LoadImageA(nullptr, background_.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
  BITMAP size{};
  // A bitmap whose size cannot be read is dropped and painted as black only.
  if (picture != nullptr && GetObjectA(picture, sizeof size, &size) == 0) {
    DeleteObject(picture);
    picture = nullptr;
  }
  RECT clip{};
  // With nothing to paint, only the loaded picture is released.
  if (dc == nullptr || GetClipBox(dc, &clip) == ERROR || IsRectEmpty(&clip)) {
    if (picture != nullptr) DeleteObject(picture);
    return;
  }
  const int width = clip.right - clip.left;
  const int height = clip.bottom - clip.top;
  HDC memory = CreateCompatibleDC(dc);
  HBRUSH brush = CreateSolidBrush(RGB(0, 0, 0));
  HGDIOBJ previousBrush = SelectObject(dc, brush);
  // PATCOPY fills the clip box with the black brush selected above.
  PatBlt(dc, clip.left, clip.top, width, height, PATCOPY);
  if (picture != nullptr && memory != nullptr) {
    HGDIOBJ previous = SelectObject(memory, picture);
    // The whole bitmap is scaled to the clip box's size at the origin: a 800x600 picture over a
    // 1920x1080 clip is stretched 2.4 times across and 1.8 times down.
    StretchBlt(dc, 0, 0, width, height, memory, 0, 0, size.bmWidth, size.bmHeight, SRCCOPY);
    SelectObject(memory, previous);
  }
  // The old brush goes back before the black one is deleted, since a GDI object still selected
  // into a device context must not be deleted.
  SelectObject(dc, previousBrush);
  DeleteObject(brush);
  if (memory != nullptr) DeleteDC(memory);
  if (picture != nullptr) DeleteObject(picture);
}

}  // namespace fernhold::platform
