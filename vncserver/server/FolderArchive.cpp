#include "vncserver/server/FolderArchive.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/Win1252.h"

namespace fernhold {

namespace fs = std::filesystem;

namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixLink = 0120000;

struct Member {
  std::string name;  // relative, "/"-separated, UTF-8
  fs::path path;
  bool folder = false;
};

// Names that fit Windows-1252 are stored in it without the UTF-8 mark, as the viewers write
// and read them; others in UTF-8 with the mark.
std::pair<std::string, zip_flags_t> StoredName(const std::string& name) {
  if (!FitsWin1252(name)) return {name, ZIP_FL_ENC_UTF_8};
  std::string stored = Utf8ToWin1252(name);
  return {stored, stored == name ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_CP437};
}

std::string ReadName(zip_t* za, zip_uint64_t index) {
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return {};
  return IsValidUtf8(raw) ? std::string(raw) : Win1252ToUtf8(raw);
}

std::vector<Member> CollectMembers(const fs::path& folder, bool& readable) {
  std::vector<Member> members;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  readable = !ec;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code statError;
    const fs::file_status own = entry.symlink_status(statError);
    Member m{entry.path().lexically_relative(folder).generic_string(), entry.path(), false};
    if (fs::is_directory(own)) {
      m.folder = true;
      members.push_back(std::move(m));
    } else if (fs::is_regular_file(entry.status(statError))) {
      // Only regular files: a pipe or device would block or never end.
      members.push_back(std::move(m));
    }
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  return members;
}

// The zip library writes no file for an archive without entries; an empty folder still needs
// one: the end-of-central-directory record alone.
bool WriteEmptyArchive(const fs::path& archive) {
  static constexpr uint8_t kEmpty[22] = {'P', 'K', 5, 6};
  File f(std::fopen(archive.c_str(), "wb"));
  if (!f) return false;
  const bool ok = std::fwrite(kEmpty, 1, sizeof kEmpty, f.get()) == sizeof kEmpty;
  return std::fclose(f.release()) == 0 && ok;
}

time_t Seconds(int64_t nanoseconds) { return static_cast<time_t>(nanoseconds / 1000000000); }

bool IsInside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

// Walks from root through components, creating missing folders; the folder reached, or
// nothing when a component is not a folder or leads out of root through a link.
std::optional<fs::path> EnterFolders(const fs::path& root, const std::vector<std::string>& parts,
                                     size_t count) {
  fs::path p = root;
  for (size_t i = 0; i < count; ++i) {
    p /= parts[i];
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(p, ec);
    if (!fs::exists(own)) {
      if (!fs::create_directory(p, ec) && ec) return std::nullopt;
    } else if (fs::is_symlink(own)) {
      if (!IsInside(root, p) || !fs::is_directory(fs::status(p, ec))) return std::nullopt;
    } else if (!fs::is_directory(own)) {
      return std::nullopt;
    }
  }
  return p;
}

bool ExtractFile(zip_t* za, zip_uint64_t index, const fs::path& dest) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(dest, ec);
  if (fs::is_directory(own)) return false;
  // A link in the way is replaced, never written through.
  if (fs::is_symlink(own) && !fs::remove(dest, ec)) return false;
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(za, index, 0));
  if (!in) return false;
  File out(std::fopen(dest.c_str(), "wb"));
  if (!out) return false;
  std::vector<char> buffer(65536);
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out.get()) !=
        static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok) fs::remove(dest, ec);  // a damaged entry leaves no half file behind
  return ok;
}

}  // namespace

bool CreateFolderArchive(const fs::path& folder, const fs::path& archive,
                         platform::FileSystem& fsys) {
  std::error_code ec;
  fs::remove(archive, ec);
  bool readable = false;
  const std::vector<Member> members = CollectMembers(folder, readable);
  if (!readable) return false;
  if (members.empty()) return WriteEmptyArchive(archive);

  int error = 0;
  ZipArchive za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) return false;
  for (const Member& m : members) {
    const auto [name, flags] = StoredName(m.name);
    if (m.folder) {
      const zip_int64_t index = zip_dir_add(za.get(), name.c_str(), flags);
      const auto info = fsys.Stat(m.path);
      if (index >= 0 && info) {
        zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(index), Seconds(info->writeTime), 0);
      }
      continue;
    }
    // A file that cannot be read would make the whole archive fail when it is written.
    if (!File(std::fopen(m.path.c_str(), "rb"))) continue;
    zip_source_t* source = zip_source_file(za.get(), m.path.c_str(), 0, 0);
    if (source == nullptr) continue;
    if (zip_file_add(za.get(), name.c_str(), source, flags | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
    }
  }
  if (zip_close(za.get()) != 0) {
    TraceMessage(std::string("Folder archive failed: ") + zip_strerror(za.get()));
    fs::remove(archive, ec);
    return false;
  }
  za.release();
  return true;
}

bool ExtractFolderArchive(const fs::path& archive, const fs::path& target,
                          platform::FileSystem& fsys) {
  int error = 0;
  ZipArchive za(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!za) return false;
  std::error_code ec;
  fs::create_directories(target, ec);
  const fs::path root = fs::canonical(target, ec);
  if (ec) return false;

  bool ok = true;
  std::vector<std::pair<fs::path, int64_t>> folderTimes;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0)); ++i) {
    const std::string name = ReadName(za.get(), i);
    const auto parts = SafeEntryPath(name);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za.get(), i, 0, &system, &attributes);
    const bool link = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixLink;
    if (!parts || link) {
      TraceMessage("Archive entry refused: " + name);
      ok = false;
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(za.get(), i, 0, &st);
    const int64_t time = (st.valid & ZIP_STAT_MTIME) ? int64_t{st.mtime} * 1000000000 : 0;
    const bool folder = name.back() == '/' || name.back() == '\\';
    const size_t folders = folder ? parts->size() : parts->size() - 1;
    const auto parent = EnterFolders(root, *parts, folders);
    if (!parent) {
      ok = false;
      continue;
    }
    if (folder) {
      if (time != 0) folderTimes.emplace_back(*parent, time);
      continue;
    }
    const fs::path dest = *parent / parts->back();
    if (!ExtractFile(za.get(), i, dest)) {
      ok = false;
      continue;
    }
    if (time != 0) fsys.SetFileTimes(dest, time, time);
  }
  // Folder times last: writing into a folder changes its time.
  for (const auto& [folder, time] : folderTimes) fsys.SetFileTimes(folder, time, time);
  return ok;
}

std::optional<std::vector<std::string>> SafeEntryPath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace fernhold
