#pragma once
// A top-most window of the test's own, painted in four known colours and recording the key,
// character and button messages it receives. Its messages are handled on the creating thread
// while the test calls Pump.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace fernhold::platform::testing {

// Why a test window could not be made.
constexpr char kNoDesktop[] =
    "no desktop to show windows on: run the tests with scripts/test-windows.sh, which gives "
    "Wine an X display of its own";

class TestWindow {
 public:
  // Quarters, left to right, top to bottom.
  static constexpr COLORREF kColours[4] = {RGB(200, 16, 32), RGB(10, 200, 30), RGB(0, 40, 220),
                                           RGB(250, 250, 5)};

  struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };

  TestWindow(int left, int top, int width, int height) : rect_{left, top, left + width, top + height} {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &TestWindow::Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "FernholdTestWindow";
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    RegisterClassA(&windowClass);  // fails harmlessly when a previous test registered it
    window_ = CreateWindowExA(WS_EX_TOPMOST, "FernholdTestWindow", "test", WS_POPUP | WS_VISIBLE,
                              left, top, width, height, nullptr, nullptr, windowClass.hInstance,
                              this);
    if (window_ == nullptr) return;
    SetForegroundWindow(window_);
    SetFocus(window_);
    UpdateWindow(window_);
    Pump(200);
  }
  ~TestWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
    Pump(50);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // One window for the whole run, made at its first use and never destroyed (hiding a shown
  // window makes Wine wait two seconds for a window manager, which Xvfb does not have). Brought
  // to the front with its record cleared.
  static TestWindow& Shared() {
    static auto* window = new TestWindow(100, 80, 200, 100);
    if (window->Valid()) {
      SetForegroundWindow(window->window_);
      SetFocus(window->window_);
      Pump(20);
    }
    window->ClearMessages();
    return *window;
  }

  // False when the system has no desktop to show windows on.
  bool Valid() const { return window_ != nullptr; }
  HWND Handle() const { return window_; }
  const RECT& ScreenRect() const { return rect_; }

  // The colour the window shows at window-relative (x, y).
  COLORREF ColourAt(int x, int y) const {
    const int width = rect_.right - rect_.left;
    const int height = rect_.bottom - rect_.top;
    return kColours[(x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2)];
  }

  // Handles the thread's messages for about `milliseconds`.
  static void Pump(int milliseconds) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    do {
      MSG message;
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
      Sleep(5);
    } while (GetTickCount64() < end);
  }
  // Pumps until done() holds or about two seconds passed; returns done().
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) Pump(20);
    return done();
  }

  const std::vector<Message>& Messages() const { return messages_; }
  void ClearMessages() { messages_.clear(); }
  // The WM_CHAR characters received, in order.
  std::string Characters() const {
    std::string text;
    for (const Message& m : messages_) {
      if (m.message == WM_CHAR) text += static_cast<char>(m.wParam);
    }
    return text;
  }
  // The virtual keys of the WM_KEYDOWN messages received, in order.
  std::vector<int> KeysDown() const {
    std::vector<int> keys;
    for (const Message& m : messages_) {
      if (m.message == WM_KEYDOWN) keys.push_back(static_cast<int>(m.wParam));
    }
    return keys;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<TestWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    switch (message) {
      case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        const int width = self->rect_.right - self->rect_.left;
        const int height = self->rect_.bottom - self->rect_.top;
        for (int quarter = 0; quarter < 4; ++quarter) {
          const int x = quarter % 2 == 0 ? 0 : width / 2;
          const int y = quarter < 2 ? 0 : height / 2;
          RECT area{x, y, quarter % 2 == 0 ? width / 2 : width, quarter < 2 ? height / 2 : height};
          HBRUSH brush = CreateSolidBrush(kColours[quarter]);
          FillRect(dc, &area, brush);
          DeleteObject(brush);
        }
        EndPaint(window, &paint);
        return 0;
      }
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_CHAR:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_MOUSEWHEEL:
        self->messages_.push_back({message, wParam, lParam});
        break;
      default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  RECT rect_;
  HWND window_ = nullptr;
  std::vector<Message> messages_;
};

}  // namespace fernhold::platform::testing
