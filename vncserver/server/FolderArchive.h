#pragma once
// Folders travel as zip archives: everything inside the folder, at every depth, with entries
// of their own for subfolders so empty ones survive. Thread-safe free functions (each call
// works on its own archive).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vncserver/platform/FileSystem.h"

namespace fernhold {

// The size limit of a folder archive unless the server sets another.
inline constexpr uint64_t kDefaultMaxFolderArchiveBytes = uint64_t{4} << 30;

// Packs the folder's contents into a new archive at archive (an existing file is replaced).
// Entry names are relative to the folder and use "/". Only files that hold data (also through
// links) and folders go in; links to folders are not followed, and nothing below a mount of a
// pseudo file system. False when no archive could be written, or when the archive could grow
// past maxBytes or the free space beside it (then nothing is written).
bool CreateFolderArchive(const std::filesystem::path& folder, const std::filesystem::path& archive,
                         platform::FileSystem& fs,
                         uint64_t maxBytes = kDefaultMaxFolderArchiveBytes);

// Unpacks every entry into target (created with its parents), overwriting files and keeping the
// entries' modification times. Nothing is written outside target: entries with absolute names,
// drive letters or ".." components ("\" and "/" both separate), links stored in the archive,
// and paths that pass through a link leading out of target are skipped, and so is anything on a
// pseudo file system. False when the archive cannot be opened or any entry was skipped or
// failed. Unpacking stops, with false, before the unpacked bytes pass maxBytes or the free
// space of target; the entry it was writing is removed.
bool ExtractFolderArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                          platform::FileSystem& fs,
                         uint64_t maxBytes = kDefaultMaxFolderArchiveBytes);

// The components of an entry name that stays inside the target folder ("." and empty ones
// dropped); nothing for a name that must be refused: one that is absolute, climbs out with
// "..", or has a part with a drive or stream colon.
std::optional<std::vector<std::string>> SafeEntryPath(std::string_view name);

// path as the zip library takes a file's name (zip_open).
std::string ZipName(const std::filesystem::path& path);

}  // namespace fernhold
