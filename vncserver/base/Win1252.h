#pragma once
// Viewers of this family send names and texts in the Windows-1252 code page; the system works
// in UTF-8. Thread-safe free functions.
#include <string>
#include <string_view>

namespace fernhold {

std::string Win1252ToUtf8(std::string_view text);
// Characters the code page lacks, and bytes that are not UTF-8, become '?'.
std::string Utf8ToWin1252(std::string_view text);
// Whether every character of text is in the code page (so Utf8ToWin1252 loses nothing).
bool FitsWin1252(std::string_view text);
bool IsValidUtf8(std::string_view text);

}  // namespace fernhold
