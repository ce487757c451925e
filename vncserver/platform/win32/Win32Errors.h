#pragma once
// The system's words for an error number (GetLastError's and Winsock's share one table).
#include <string>

namespace fernhold::platform {

// FormatMessageA's text without its line break; "error <n>" when the system has none.
std::string SystemErrorText(unsigned long error);

}  // namespace fernhold::platform
