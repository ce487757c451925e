#pragma once
// File-system services on POSIX: stat and statfs, statvfs, utimensat, open, mkdtemp and the XDG
// user folders (user-dirs.dirs in $XDG_CONFIG_HOME, read on every call so a changed file
// counts).
#include "vncserver/platform/FileSystem.h"

namespace fernhold::platform {

class PosixFileSystem final : public FileSystem {
 public:
  // FileSystem. Thread-safe.
  std::optional<FileInfo> Stat(const std::filesystem::path& path) override;
  std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) override;
  bool SetFileTimes(const std::filesystem::path& path, FileTime accessTime,
                    FileTime writeTime) override;
  FileHandle OpenForReading(const std::filesystem::path& path) override;
  FileHandle OpenForWriting(const std::filesystem::path& path, bool emptied) override;
  std::filesystem::path SpecialFolderPath(SpecialFolder which) override;
  std::filesystem::path CreatePrivateTempFolder() override;
};

}  // namespace fernhold::platform
