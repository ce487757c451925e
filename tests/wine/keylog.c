/* A Windows program for the end-to-end test under Wine: a plain window at a known place that
 * takes the focus and writes every key and left click it is sent, one line each, to a file the
 * Linux test reads:
 *   ready <client x> <client y> <1 when it is the foreground window>
 *   down <virtual key> <scan code> / up <virtual key> <scan code>
 *   char <character code>
 *   click <client x> <client y>
 *     keylog.exe FILE X Y WIDTH HEIGHT */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static FILE* out;

static void Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      Line("down %ld %ld\n", (long)w, (long)((l >> 16) & 0x1FF));
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      Line("up %ld %ld\n", (long)w, (long)((l >> 16) & 0x1FF));
      break;
    case WM_CHAR:
    case WM_SYSCHAR:
      Line("char %ld\n", (long)w);
      return 0;
    case WM_LBUTTONDOWN:
      Line("click %ld %ld\n", (long)(short)LOWORD(l), (long)(short)HIWORD(l));
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

int main(int argc, char** argv) {
  if (argc != 6 || !(out = fopen(argv[1], "wb"))) {
    fprintf(stderr, "usage: keylog.exe FILE X Y WIDTH HEIGHT\n");
    return 2;
  }
  WNDCLASSA type = {0};
  type.lpfnWndProc = Procedure;
  type.hInstance = GetModuleHandleA(NULL);
  type.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  /* One flat colour, so what the window shows is known to the pixel. */
  type.hbrBackground = CreateSolidBrush(RGB(0xF0, 0x80, 0x20));
  type.lpszClassName = "FernholdKeylog";
  if (!RegisterClassA(&type)) return 1;
  /* A pop-up: no frame, so the client area starts at the window's place. */
  HWND window = CreateWindowExA(WS_EX_TOPMOST, type.lpszClassName, "keylog", WS_POPUP | WS_VISIBLE,
                                atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), NULL,
                                NULL, type.hInstance, NULL);
  if (!window) return 1;
  UpdateWindow(window);
  SetForegroundWindow(window);
  SetFocus(window);
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  Line("ready %ld %ld %d\n", (long)origin.x, (long)origin.y, GetForegroundWindow() == window);
  MSG message;
  while (GetMessageA(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  fclose(out);
  return 0;
}
