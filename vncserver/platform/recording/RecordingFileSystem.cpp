#include "vncserver/platform/recording/RecordingFileSystem.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

namespace fernhold::platform {

namespace {

// By the path's own name: on Windows a wide one, which a narrow fopen would read in the ANSI
// code page and lose what that lacks.
FileHandle OpenFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::string narrow(mode);
  return FileHandle(_wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str()));
#else
  return FileHandle(std::fopen(path.c_str(), mode));
#endif
}

}  // namespace

namespace fs = std::filesystem;

namespace {

using std::chrono::file_clock;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Where 1970 lies on the file clock, whose epoch the standard leaves open.
const seconds kSysEpochOnFileClock = std::chrono::duration_cast<seconds>(
    file_clock::from_sys(std::chrono::sys_seconds{}).time_since_epoch());

// Converted through whole seconds, so neither clock's range overflows the other's.
FileTime ToFileTime(fs::file_time_type t) {
  const int64_t count = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t whole = count / 1'000'000'000;
  int64_t rest = count % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --whole;
  }
  return FileTimeFromSeconds(whole - kSysEpochOnFileClock.count(), rest);
}

fs::file_time_type ToFileClock(FileTime time) {
  constexpr auto kMax = std::chrono::duration_cast<seconds>(fs::file_time_type::duration::max());
  constexpr auto kMin = std::chrono::duration_cast<seconds>(fs::file_time_type::duration::min());
  const SplitTime split = SplitFileTime(time);
  // Clamped a second inside the clock's range, which leaves room for the fraction.
  const seconds s = std::clamp(seconds(split.seconds) + kSysEpochOnFileClock, kMin + seconds(1),
                               kMax - seconds(1));
  return fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(s) +
                            std::chrono::duration_cast<fs::file_time_type::duration>(
                                nanoseconds(split.nanoseconds)));
}

}  // namespace

std::optional<FileInfo> RecordingFileSystem::Stat(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) return std::nullopt;
  }
  FileInfo info;
  info.isDirectory = fs::is_directory(st);
  info.isRegular = fs::is_regular_file(st);
  info.writable = (st.permissions() & fs::perms::owner_write) != fs::perms::none;
  if (info.isRegular) info.size = fs::file_size(path, ec);
  const auto written = fs::last_write_time(path, ec);
  info.writeTime = ec ? FileTime{} : ToFileTime(written);
  info.accessTime = info.writeTime;
  info.creationTime = info.writeTime;
  return info;
}

std::optional<uint64_t> RecordingFileSystem::FreeSpace(const fs::path& folder) {
  {
    std::lock_guard lock(mutex_);
    if (freeSpace_) return freeSpace_;
  }
  std::error_code ec;
  const fs::space_info space = fs::space(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return std::nullopt;
  return space.available;
}

bool RecordingFileSystem::SetFileTimes(const fs::path& path, FileTime accessTime,
                                       FileTime writeTime) {
  {
    std::lock_guard lock(mutex_);
    timesCalls_.push_back({path, accessTime, writeTime});
  }
  std::error_code ec;
  fs::last_write_time(path, ToFileClock(writeTime), ec);
  return !ec;
}

FileHandle RecordingFileSystem::OpenForReading(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  return OpenFile(path, "rb");
}

FileHandle RecordingFileSystem::OpenForWriting(const fs::path& path, bool emptied) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) return nullptr;
  return OpenFile(path, fs::exists(st) && !emptied ? "r+b" : "w+b");
}

fs::path RecordingFileSystem::SpecialFolderPath(SpecialFolder which) {
  std::lock_guard lock(mutex_);
  auto it = special_.find(which);
  return it == special_.end() ? fs::path() : it->second;
}

fs::path RecordingFileSystem::CreatePrivateTempFolder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = base / ("fernhold-rec-" + std::to_string(random()));
    if (fs::create_directory(folder, ec) && !ec) {
      fs::permissions(folder, fs::perms::owner_all, ec);
      std::lock_guard lock(mutex_);
      tempFolders_.push_back(folder);
      return folder;
    }
  }
  return {};
}

void RecordingFileSystem::SetFreeSpace(std::optional<uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpace_ = bytes;
}

void RecordingFileSystem::SetSpecialFolder(SpecialFolder which, fs::path path) {
  std::lock_guard lock(mutex_);
  special_[which] = std::move(path);
}

std::vector<RecordingFileSystem::TimesCall> RecordingFileSystem::TimesCalls() const {
  std::lock_guard lock(mutex_);
  return timesCalls_;
}

std::vector<fs::path> RecordingFileSystem::TempFolders() const {
  std::lock_guard lock(mutex_);
  return tempFolders_;
}

}  // namespace fernhold::platform
