#pragma once
// What file transfer needs from the operating system beyond std::filesystem: file times with
// their access time, free space, setting times, opening files that hold data, the user's
// special folders and a private temporary folder. Thread-safe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

namespace fernhold::platform {

// File times count 100-ns ticks since 1970-01-01 00:00 UTC: Windows' resolution, over some
// 29,000 years either side, so every date a viewer can name and every date a file system keeps
// fits without overflow.
using FileTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using FileTime = std::chrono::sys_time<FileTicks>;

// The file time of seconds since 1970 and nanoseconds (0 to 999,999,999, as in timespec);
// times beyond the range of FileTime are clamped to its nearest end, never wrapped.
inline FileTime FileTimeFromSeconds(int64_t seconds, int64_t nanoseconds = 0) {
  constexpr int64_t kPerSecond = FileTicks::period::den;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kPerSecond - 1) return FileTime(FileTicks(kMax));
  if (seconds < kMin / kPerSecond + 1) return FileTime(FileTicks(kMin));
  return FileTime(FileTicks(seconds * kPerSecond + nanoseconds / 100));
}

// The inverse: whole seconds since 1970, rounded down, and the nanoseconds past them.
struct SplitTime {
  int64_t seconds;
  int64_t nanoseconds;
};
inline SplitTime SplitFileTime(FileTime time) {
  constexpr int64_t kPerSecond = FileTicks::period::den;
  const int64_t ticks = time.time_since_epoch().count();
  int64_t seconds = ticks / kPerSecond;
  int64_t rest = ticks % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --seconds;
  }
  return {seconds, rest * 100};
}

struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  // On a file system whose files the kernel makes up as they are read or written (/proc, /sys
  // and the like): their sizes mean nothing, a read may never end or wait forever, and a write
  // may change the running system.
  bool onPseudoFileSystem = false;
  bool writable = false;  // by this process
  uint64_t size = 0;
  FileTime creationTime{};  // the platform's nearest equivalent where it keeps none
  FileTime accessTime{};
  FileTime writeTime{};

  // A file whose contents are stored, so reading them ends and writing them stores data.
  bool HoldsData() const { return isRegular && !onPseudoFileSystem; }
};

enum class SpecialFolder { Documents, Desktop };

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows links; a dangling link describes the link itself. Nothing when the path does not
  // exist or cannot be read.
  virtual std::optional<FileInfo> Stat(const std::filesystem::path& path) = 0;
  // Bytes this process may still write on the file system holding folder; nothing when that
  // cannot be told.
  virtual std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) = 0;
  // Sets the access and modification times (the only ones every platform can set). A time the
  // file system cannot keep is stored as its nearest one.
  virtual bool SetFileTimes(const std::filesystem::path& path, FileTime accessTime,
                            FileTime writeTime) = 0;
  // Opens a file that holds data (FileInfo::HoldsData, checked on what was opened) for
  // reading, never waiting on whatever the path leads to; null for anything else.
  virtual FileHandle OpenForReading(const std::filesystem::path& path) = 0;
  // The same for reading and writing, positioned at the start; a missing file is created, an
  // existing one keeps its contents unless emptied is set.
  virtual FileHandle OpenForWriting(const std::filesystem::path& path, bool emptied) = 0;
  // Empty when the platform has no such folder.
  virtual std::filesystem::path SpecialFolderPath(SpecialFolder which) = 0;
  // A new empty folder that only this user can read, for temporary files; empty on failure.
  // The caller removes it.
  virtual std::filesystem::path CreatePrivateTempFolder() = 0;
};

}  // namespace fernhold::platform
