#pragma once
// A file system over std::filesystem alone, with the parts tests want to control: the free
// space it reports, the special folders, and a record of every SetFileTimes call. Access times
// cannot be read portably, so Stat reports the write time for them; it knows no pseudo file
// systems, and times are kept within the standard file clock's range.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "vncserver/platform/FileSystem.h"

namespace fernhold::platform {

class RecordingFileSystem final : public FileSystem {
 public:
  struct TimesCall {
    std::filesystem::path path;
    FileTime accessTime{};
    FileTime writeTime{};
  };

  // FileSystem. Thread-safe.
  std::optional<FileInfo> Stat(const std::filesystem::path& path) override;
  std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) override;
  bool SetFileTimes(const std::filesystem::path& path, FileTime accessTime,
                    FileTime writeTime) override;
  FileHandle OpenForReading(const std::filesystem::path& path) override;
  FileHandle OpenForWriting(const std::filesystem::path& path, bool emptied) override;
  std::filesystem::path SpecialFolderPath(SpecialFolder which) override;
  std::filesystem::path CreatePrivateTempFolder() override;

  // Test controls and observations. Thread-safe.
  // Reported for every folder from now on; nullopt reports the real free space.
  void SetFreeSpace(std::optional<uint64_t> bytes);
  void SetSpecialFolder(SpecialFolder which, std::filesystem::path path);
  std::vector<TimesCall> TimesCalls() const;
  // The folders CreatePrivateTempFolder made.
  std::vector<std::filesystem::path> TempFolders() const;

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> freeSpace_;
  std::map<SpecialFolder, std::filesystem::path> special_;
  std::vector<TimesCall> timesCalls_;
  std::vector<std::filesystem::path> tempFolders_;
};

}  // namespace fernhold::platform
