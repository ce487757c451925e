#pragma once
// What file transfer needs from the operating system beyond std::filesystem: file times with
// their access time, free space, setting times, the user's special folders and a private
// temporary folder. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace fernhold::platform {

// Times are nanoseconds since 1970-01-01 00:00 UTC.
struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  bool writable = false;  // by this process
  uint64_t size = 0;
  int64_t creationTime = 0;  // the platform's nearest equivalent where it keeps none
  int64_t accessTime = 0;
  int64_t writeTime = 0;
};

enum class SpecialFolder { Documents, Desktop };

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows links; a dangling link describes the link itself. Nothing when the path does not
  // exist or cannot be read.
  virtual std::optional<FileInfo> Stat(const std::filesystem::path& path) = 0;
  // Bytes this process may still write on the file system holding folder; nothing when that
  // cannot be told.
  virtual std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) = 0;
  // Sets the access and modification times (the only ones every platform can set).
  virtual bool SetFileTimes(const std::filesystem::path& path, int64_t accessTime,
                            int64_t writeTime) = 0;
  // Empty when the platform has no such folder.
  virtual std::filesystem::path SpecialFolderPath(SpecialFolder which) = 0;
  // A new empty folder that only this user can read, for temporary files; empty on failure.
  // The caller removes it.
  virtual std::filesystem::path CreatePrivateTempFolder() = 0;
};

}  // namespace fernhold::platform
