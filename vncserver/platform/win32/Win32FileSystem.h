#pragma once
// File transfer's file system on Windows: viewers' paths are the system's own (ANSI code page),
// listings are FindFirstFileA's records, drives GetLogicalDriveStringsA's. Files are opened
// through their wide names so no name is lost to the code page on the way.
#include "vncserver/platform/FileSystem.h"

namespace fernhold::platform {

class Win32FileSystem final : public FileSystem {
 public:
  // FileSystem. Thread-safe.
  std::optional<std::filesystem::path> FromWirePath(std::string_view wire) override;
  std::string ToWirePath(const std::filesystem::path& local) override;
  std::vector<FolderEntry> FindEntries(std::string_view wire) override;
  std::string DriveList() override;
  std::optional<FileInfo> Stat(const std::filesystem::path& path) override;
  std::optional<uint64_t> FreeSpace(const std::filesystem::path& folder) override;
  bool SetFileTimes(const std::filesystem::path& path, FileTime accessTime,
                    FileTime writeTime) override;
  FileHandle OpenForReading(const std::filesystem::path& path) override;
  FileHandle OpenForWriting(const std::filesystem::path& path, bool emptied) override;
  std::filesystem::path SpecialFolderPath(SpecialFolder which) override;
  std::filesystem::path CreatePrivateTempFolder() override;
};

// Whether a path in the system's code page names a device rather than a file: the device
// namespaces ("\\.\", "\\?\", "\??\") and, in any folder, the reserved names CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, CONIN$ and CONOUT$, with any extension and trailing dots or blanks.
bool NamesDevice(std::string_view path);

}  // namespace fernhold::platform
