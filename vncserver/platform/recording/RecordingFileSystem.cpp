#include "vncserver/platform/recording/RecordingFileSystem.h"

#include <chrono>
#include <random>
#include <string>

namespace fernhold::platform {

namespace fs = std::filesystem;

namespace {

int64_t Nanoseconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

fs::file_time_type FileTime(int64_t ns) {
  const std::chrono::sys_time<std::chrono::nanoseconds> sys{std::chrono::nanoseconds(ns)};
  return std::chrono::file_clock::from_sys(sys);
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
  info.writeTime = ec ? 0 : Nanoseconds(written);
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

bool RecordingFileSystem::SetFileTimes(const fs::path& path, int64_t accessTime,
                                       int64_t writeTime) {
  {
    std::lock_guard lock(mutex_);
    timesCalls_.push_back({path, accessTime, writeTime});
  }
  std::error_code ec;
  fs::last_write_time(path, FileTime(writeTime), ec);
  return !ec;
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
