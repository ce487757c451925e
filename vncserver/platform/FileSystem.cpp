#include "vncserver/platform/FileSystem.h"

#include <algorithm>
#include <system_error>

#include "vncserver/base/Win1252.h"

namespace fernhold::platform {

namespace fs = std::filesystem;

uint32_t SynthesizedAttributes(const FileInfo& info, bool hidden) {
  uint32_t attributes = 0;
  if (info.isDirectory) attributes |= 0x10;
  if (!info.writable) attributes |= 0x01;
  if (hidden) attributes |= 0x02;
  return attributes == 0 ? 0x80 : attributes;
}

std::optional<fs::path> WireToLocalPath(std::string_view wire) {
  std::string text = Win1252ToUtf8(wire);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() < 3 || (text[0] != 'C' && text[0] != 'c') || text[1] != ':' || text[2] != '/') {
    return std::nullopt;
  }
  return fs::path(text.substr(2));
}

std::string LocalToWirePath(const fs::path& local) {
  std::string text = local.generic_string();
  if (!text.empty() && text.front() == '/') text.insert(0, "C:");
  std::replace(text.begin(), text.end(), '/', '\\');
  return Utf8ToWin1252(text);
}

std::optional<fs::path> FileSystem::FromWirePath(std::string_view wire) {
  return WireToLocalPath(wire);
}

std::string FileSystem::ToWirePath(const fs::path& local) { return LocalToWirePath(local); }

std::vector<FolderEntry> FileSystem::FindEntries(std::string_view wire) {
  const auto local = FromWirePath(wire);
  if (!local) return {};
  fs::path folder;
  std::string prefix;
  if (wire.back() == '\\' || wire.back() == '/') {
    folder = *local;
  } else {
    folder = local->parent_path();
    prefix = local->filename().string();
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(std::move(name));
  }
  if (ec) return {};
  // Every folder but the root has "..", which directory iteration leaves out.
  const bool root = folder.lexically_normal() == folder.root_path();
  if (prefix.empty() && !root) names.push_back("..");
  std::sort(names.begin(), names.end());

  std::vector<FolderEntry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    FileInfo info;
    if (auto stat = Stat(folder / name)) info = *stat;
    FolderEntry entry;
    entry.name = Utf8ToWin1252(name);
    entry.attributes = SynthesizedAttributes(info, name.front() == '.' && name != "..");
    entry.creationTime = info.creationTime;
    entry.accessTime = info.accessTime;
    entry.writeTime = info.writeTime;
    entry.size = info.isDirectory ? 0 : info.size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string FileSystem::DriveList() {
  // The whole file system is drive C:, a fixed disk.
  return std::string("C:l\0", 4);
}

}  // namespace fernhold::platform
