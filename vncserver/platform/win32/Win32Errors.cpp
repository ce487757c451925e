/*
 * Turns a system error number into a one-line message text, trying US English first and then the
 * system's default language.
 */
#include "vncserver/platform/win32/Win32Errors.h"

#include <windows.h>

namespace fernhold::platform {

std::string SystemErrorText(unsigned long error) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                           sizeof buffer, nullptr);
  // A system without English texts still has its own language's.
  if (n == 0) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, buffer, sizeof buffer, nullptr);
  }
  // Trailing line breaks, blanks and dots are trimmed, so "Access is denied.\r\n" becomes "Access
  // is denied".
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    --n;
  }
  // With no text in any language, the number alone is returned, such as "error 1234".
  if (n == 0) return "error " + std::to_string(error);
  return std::string(buffer, n);
}

}  // namespace fernhold::platform
