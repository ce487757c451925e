// A stand-in for the hook library for the screen's tests: SetHooks and UnSetHooks as the real
// one exports them, and test entries that post its two messages to the registered thread.
#include <windows.h>

namespace {
DWORD hookedThread = 0;
UINT rectMessage = 0;
UINT cursorMessage = 0;
BOOL refuse = FALSE;
}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI SetHooks(DWORD thread, UINT rect, UINT, UINT cursor) {
  if (refuse) return FALSE;
  hookedThread = thread;
  rectMessage = rect;
  cursorMessage = cursor;
  return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI UnSetHooks(DWORD thread) {
  if (thread != hookedThread) return FALSE;
  hookedThread = 0;
  return TRUE;
}

extern "C" __declspec(dllexport) DWORD HookedThread() { return hookedThread; }
extern "C" __declspec(dllexport) void RefuseHooks(BOOL value) { refuse = value; }

extern "C" __declspec(dllexport) BOOL PostRect(int left, int top, int right, int bottom) {
  return PostThreadMessageA(hookedThread, rectMessage,
                            MAKELONG(static_cast<WORD>(left), static_cast<WORD>(top)),
                            MAKELONG(static_cast<WORD>(right), static_cast<WORD>(bottom)));
}

extern "C" __declspec(dllexport) BOOL PostCursor(HCURSOR cursor) {
  return PostThreadMessageA(hookedThread, cursorMessage, reinterpret_cast<WPARAM>(cursor), 0);
}
