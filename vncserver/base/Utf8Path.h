#pragma once
// Paths to and from UTF-8 text. A path made from a plain std::string reads it in the system's
// narrow encoding, which on Windows is not UTF-8 (and the standard library there does not even
// read back what it writes): names that travel as UTF-8 go through these instead. On POSIX both
// are the bytes unchanged.
#include <filesystem>
#include <string>
#include <string_view>

namespace fernhold {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace fernhold
