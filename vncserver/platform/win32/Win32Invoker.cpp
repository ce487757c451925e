/*
 * Wakes the constructing thread for queued calls through a message-only window. Queued posts one
 * kWakeUp per batch, guarded by posted_, and the window procedure answers it with RunPending.
 * RunPending clears the flag, then runs the queue. WaitAndRun waits for messages or an event,
 * dispatches them and then runs whatever is pending. The window class is registered once per
 * process; a failed registration or window creation is kept in error_.
 */
#include "vncserver/platform/win32/Win32Invoker.h"

#include <windows.h>

#include "vncserver/platform/win32/Win32Errors.h"

namespace fernhold::platform {
namespace {

constexpr UINT kWakeUp = WM_APP + 1;
constexpr char kClassName[] = "FernholdInvoker";

LRESULT CALLBACK InvokerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kWakeUp) {
    auto* invoker = reinterpret_cast<Win32Invoker*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (invoker != nullptr) invoker->RunPending();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The class is the process's, registered once for every invoker.
DWORD RegisterInvokerClass() {
  // The static is set once, in a thread-safe way, so a failed registration is never retried; an
  // existing class counts as success.
  static const DWORD failure = [] {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = InvokerWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    if (RegisterClassExA(&windowClass) != 0) return DWORD{0};
    const DWORD error = GetLastError();
    return error == ERROR_CLASS_ALREADY_EXISTS ? DWORD{0} : error;
  }();
  return failure;
}

}  // namespace

Win32Invoker::Win32Invoker() {
  if (const DWORD failure = RegisterInvokerClass(); failure != 0) {
    error_ = "cannot register the invoker's window class: " + SystemErrorText(failure);
    return;
  }
  // An HWND_MESSAGE parent makes the window message-only: never shown and not reached by
  // broadcasts.
  HWND window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) {
    error_ = "cannot create the invoker's window: " + SystemErrorText(GetLastError());
    return;
  }
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  window_ = window;
}

Win32Invoker::~Win32Invoker() {
  Close();
  if (window_ != nullptr) {
    HWND window = static_cast<HWND>(window_);
    // The pointer is cleared before destruction so the window procedure no longer reaches this
    // object.
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
}

void Win32Invoker::Queued() {
  // A wake-up that fails (a full message queue) is sent again with the next call; the host's
  // WaitAndRun runs the calls after its time-out all the same.
  if (window_ != nullptr && !posted_.exchange(true)) {
    if (!PostMessageA(static_cast<HWND>(window_), kWakeUp, 0, 0)) posted_ = false;
  }
}

void Win32Invoker::RunPending() {
  // Calls queued from here on need a wake-up of their own.
  posted_ = false;
  QueueInvoker::RunPending();
}

void Win32Invoker::WaitAndRun(int timeoutMilliseconds, void* wakeEvent) {
  HANDLE handles[] = {static_cast<HANDLE>(wakeEvent)};
  // Without an event it waits for messages alone; a timeout of -1 casts to INFINITE.
  // MWMO_INPUTAVAILABLE also returns for input that is already queued but not yet removed.
  MsgWaitForMultipleObjectsEx(wakeEvent != nullptr ? 1 : 0, wakeEvent != nullptr ? handles : nullptr,
                              static_cast<DWORD>(timeoutMilliseconds), QS_ALLINPUT,
                              MWMO_INPUTAVAILABLE);
  MSG message;
  // Dispatching kWakeUp here already runs the pending calls through the window procedure.
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // This catches calls whose wake-up failed to post or that came with no window.
  RunPending();
}

}  // namespace fernhold::platform
