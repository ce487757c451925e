/*
 * Reads this computer's name from Windows, or an empty string when the call fails.
 */
#include "vncserver/platform/win32/Win32System.h"

#include <windows.h>

namespace fernhold::platform {

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return {};
  // On success the call rewrites size to the name's length, excluding the terminating zero.
  return std::string(name, size);
}

}  // namespace fernhold::platform
