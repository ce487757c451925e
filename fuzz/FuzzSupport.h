#pragma once
// What the fuzz targets share: the sandbox check and a scratch folder that every run starts
// from afresh.
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fernhold::fuzz {

// File transfer and archive extraction write, rename and delete wherever the input says, and the
// fuzzer learns the names of real files as it goes. Such targets run only inside the sandbox
// scripts/fuzz.sh builds (an almost empty, read-only root with a small private /tmp), which sets
// this variable; run directly they would reach the files of whoever starts them. A writable root
// means the variable was set by hand.
inline void RequireSandbox(const char* target) {
  const char* mark = std::getenv("FERNHOLD_FUZZ_SANDBOX");
  struct statvfs root {};
  if (mark != nullptr && std::strcmp(mark, "1") == 0 && statvfs("/", &root) == 0 &&
      (root.f_flag & ST_RDONLY) != 0) {
    return;
  }
  std::fprintf(stderr,
               "%s writes and deletes files wherever its input says; run it through "
               "scripts/fuzz.sh, which confines it to a sandbox.\n",
               target);
  std::exit(2);
}

// Empties folder (creating it when missing) without removing the folder itself, which may be
// the working folder.
inline void EmptyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    std::filesystem::remove_all(it->path(), ec);
}

inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary).write(content.data(),
                                               static_cast<std::streamsize>(content.size()));
}

// Ends the run as a crash, with what the target found wrong; libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fernhold::fuzz
