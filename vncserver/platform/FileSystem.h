#pragma once
// What file transfer needs from the operating system beyond std::filesystem: how viewers' paths
// name local files, folder listings and drives as viewers see them, file times with their access
// time, free space, setting times, opening files that hold data, the user's special folders and
// a private temporary folder. Thread-safe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

enum class SpecialFolder { Documents, Desktop, NetworkFavorites };

// One entry of a folder listing as a viewer reads it: the fields of a Windows find-data record.
struct FolderEntry {
  std::string name;         // in the viewers' code page
  uint32_t attributes = 0;  // Windows file attributes: 0x10 folder, 0x01 read-only, 0x02 hidden...
  FileTime creationTime{};
  FileTime accessTime{};
  FileTime writeTime{};
  uint64_t size = 0;
  uint32_t reserved0 = 0;  // the record's two reserved words, as the system filled them
  uint32_t reserved1 = 0;
};

// The attributes a listing shows for a file on a system that keeps no Windows attributes: folder,
// read-only when this process cannot write it, hidden when its name says so, else normal.
uint32_t SynthesizedAttributes(const FileInfo& info, bool hidden);

// The single-root view of paths that backends without drive letters share: drive C: is the root
// ("C:\home\x" is "/home/x"), names travel in Windows-1252 and are UTF-8 here. Only absolute
// paths name a file: anything else would be found from the server's working folder, which the
// viewer neither sees nor chose.
std::optional<std::filesystem::path> WireToLocalPath(std::string_view wire);
std::string LocalToWirePath(const std::filesystem::path& local);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Viewers name files by Windows paths in their code page. The first four calls default to the
  // single-root view above (WireToLocalPath) over std::filesystem; a backend with drives of its
  // own overrides all four.
  // The local file a viewer's path names; nothing when it names no one file this way.
  virtual std::optional<std::filesystem::path> FromWirePath(std::string_view wire);
  virtual std::string ToWirePath(const std::filesystem::path& local);
  // What a search for wire + "*" finds: a folder's contents when wire ends in a separator, else
  // the names in its folder that begin with its last part; "." is left out and ".." kept. Empty
  // when nothing is found or the search fails.
  virtual std::vector<FolderEntry> FindEntries(std::string_view wire);
  // The drives as viewers read them: per drive its letter, ':', a type letter ('l' fixed disk,
  // 'f' removable, 'c' CD-ROM, 'n' network, '\\' other) and a zero byte.
  virtual std::string DriveList();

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
