#include "vncserver/server/FolderArchive.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <utility>

#include "vncserver/base/TraceMessage.h"
#include "vncserver/base/Utf8Path.h"
#include "vncserver/base/Win1252.h"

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
using File = platform::FileHandle;

constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixLink = 0120000;

struct Member {
  std::string name;  // relative, "/"-separated, UTF-8
  fs::path path;
  bool folder = false;
  uint64_t size = 0;
  platform::FileTime writeTime{};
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

// Zip keeps local times from 1980 to 2107 and wraps others; a day's margin keeps every time
// zone inside.
time_t ZipTime(platform::FileTime time) {
  using namespace std::chrono;
  static constexpr platform::FileTime kFirst{sys_days(year(1980) / January / 2)};
  static constexpr platform::FileTime kLast{sys_days(year(2107) / December / 30)};
  return static_cast<time_t>(
      floor<seconds>(std::clamp(time, kFirst, kLast)).time_since_epoch().count());
}

std::vector<Member> CollectMembers(const fs::path& folder, platform::FileSystem& fsys,
                                   bool& readable) {
  std::vector<Member> members;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  readable = !ec;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code statError;
    const bool folderEntry = fs::is_directory(entry.symlink_status(statError));
    const auto info = fsys.Stat(entry.path());
    if (!info) continue;
    // Only files that hold data, and nothing below a mount of a file system the kernel makes
    // up: such files block, never end, or are not files at all.
    if (info->onPseudoFileSystem) {
      if (folderEntry) it.disable_recursion_pending();
      continue;
    }
    if (!folderEntry && !info->HoldsData()) continue;
    const std::u8string name = entry.path().lexically_relative(folder).generic_u8string();
    members.push_back({std::string(name.begin(), name.end()), entry.path(),
                       folderEntry, folderEntry ? 0 : info->size, info->writeTime});
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  return members;
}

// The most an entry can add to an archive: its headers (local and central, with the zip64
// extras) and its data deflated at worst (zlib's compressBound).
uint64_t EntryBound(const std::string& name, uint64_t size) {
  constexpr uint64_t kHeaders = 256;
  const uint64_t headers = kHeaders + 2 * uint64_t{name.size()};
  const uint64_t data = size + (size >> 12) + (size >> 14) + (size >> 25) + 13;
  return data < size ? UINT64_MAX : headers + data;
}

// The archive's bytes of one file, read when the zip library writes the archive: opened then
// (so only one file is open at a time) without waiting on what it finds, and never more than
// the size it had when it was counted, so a growing file cannot push the archive past its cap.
class MemberSource {
 public:
  MemberSource(const Member& m, platform::FileSystem& fsys)
      : path_(m.path), size_(m.size), writeTime_(m.writeTime), fs_(fsys) {
    zip_error_init(&error_);
  }
  ~MemberSource() { zip_error_fini(&error_); }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<MemberSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->file_ = self->fs_.OpenForReading(self->path_);
        self->left_ = self->size_;
        return self->file_ ? 0 : self->Fail(ZIP_ER_OPEN);
      case ZIP_SOURCE_READ: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, self->left_));
        const size_t got = n == 0 ? 0 : std::fread(data, 1, n, self->file_.get());
        // A file that shrank would not match the size its entry was given.
        if (got != n) return self->Fail(ZIP_ER_READ);
        self->left_ -= got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        self->file_.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = self->size_;
        st->mtime = ZipTime(self->writeTime_);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        return self->Fail(ZIP_ER_OPNOTSUPP);
    }
  }

 private:
  zip_int64_t Fail(int code) {
    zip_error_set(&error_, code, 0);
    return -1;
  }

  fs::path path_;
  uint64_t size_;
  platform::FileTime writeTime_;
  platform::FileSystem& fs_;
  File file_;
  uint64_t left_ = 0;
  zip_error_t error_;
};

// The zip library writes no file for an archive without entries; an empty folder still needs
// one: the end-of-central-directory record alone.
bool WriteEmptyArchive(const fs::path& archive) {
  static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
  // A stream opens the path as it is on every platform (a wide name on Windows).
  std::ofstream f(archive, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(kEmpty, sizeof kEmpty);
  f.close();
  return !f.fail();
}

bool IsInside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

// Walks from root through components, creating missing folders; the folder reached, or
// nothing when a component is not a folder, leads out of root through a link, or lies on a file
// system the kernel makes up (where creating a folder can change the running system).
std::optional<fs::path> EnterFolders(const fs::path& root, const std::vector<std::string>& parts,
                                     size_t count, platform::FileSystem& fsys) {
  fs::path p = root;
  for (size_t i = 0; i < count; ++i) {
    p /= PathFromUtf8(parts[i]);
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(p, ec);
    if (!fs::exists(own)) {
      if (!fs::create_directory(p, ec) && ec) return std::nullopt;
    } else if (fs::is_symlink(own)) {
      if (!IsInside(root, p) || !fs::is_directory(fs::status(p, ec))) return std::nullopt;
    } else if (!fs::is_directory(own)) {
      return std::nullopt;
    }
    const auto info = fsys.Stat(p);
    if (!info || info->onPseudoFileSystem) return std::nullopt;
  }
  return p;
}

enum class Extracted { ok, failed, overLimit };

// Writes one entry to dest, taking its bytes from left; an entry that fails or would pass left
// is removed, so nothing of it stays.
Extracted ExtractFile(zip_t* za, zip_uint64_t index, const fs::path& dest,
                      platform::FileSystem& fsys, uint64_t& left) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(dest, ec);
  if (fs::is_directory(own)) return Extracted::failed;
  // A link in the way is replaced, never written through.
  if (fs::is_symlink(own) && !fs::remove(dest, ec)) return Extracted::failed;
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(za, index, 0));
  if (!in) return Extracted::failed;
  File out = fsys.OpenForWriting(dest, true);
  if (!out) return Extracted::failed;
  std::vector<char> buffer(65536);
  Extracted result = Extracted::ok;
  // The sizes an archive states are not trusted: the bytes are counted as they come out.
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) result = Extracted::failed;
    if (n <= 0) break;
    if (static_cast<uint64_t>(n) > left) {
      result = Extracted::overLimit;
      break;
    }
    left -= static_cast<uint64_t>(n);
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out.get()) !=
        static_cast<size_t>(n)) {
      result = Extracted::failed;
      break;
    }
  }
  if (std::fclose(out.release()) != 0 && result == Extracted::ok) result = Extracted::failed;
  if (result != Extracted::ok) fs::remove(dest, ec);  // no half file stays behind
  return result;
}

}  // namespace

// The zip library takes UTF-8 names on Windows and the name's own bytes elsewhere, which is
// what u8string gives on each.
std::string ZipName(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

bool CreateFolderArchive(const fs::path& folder, const fs::path& archive,
                         platform::FileSystem& fsys, uint64_t maxBytes) {
  std::error_code ec;
  fs::remove(archive, ec);
  bool readable = false;
  const std::vector<Member> members = CollectMembers(folder, fsys, readable);
  if (!readable) return false;

  // Every byte the archive could take is counted before one is written: the end records,
  // then each entry at its worst.
  uint64_t limit = maxBytes;
  if (const auto free = fsys.FreeSpace(archive.parent_path())) limit = std::min(limit, *free);
  uint64_t bound = 128;
  for (const Member& m : members) {
    const uint64_t entry = EntryBound(StoredName(m.name).first, m.size);
    bound = entry > UINT64_MAX - bound ? UINT64_MAX : bound + entry;
  }
  if (bound > limit) {
    TraceMessage("Folder archive would pass its limit: " + folder.string());
    return false;
  }
  if (members.empty()) return WriteEmptyArchive(archive);

  int error = 0;
  ZipArchive za(zip_open(ZipName(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) return false;
  for (const Member& m : members) {
    const auto [name, flags] = StoredName(m.name);
    if (m.folder) {
      const zip_int64_t index = zip_dir_add(za.get(), name.c_str(), flags);
      if (index >= 0) {
        zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(index), ZipTime(m.writeTime), 0);
      }
      continue;
    }
    // A file that cannot be read would make the whole archive fail when it is written.
    if (!fsys.OpenForReading(m.path)) continue;
    auto* state = new MemberSource(m, fsys);
    zip_source_t* source = zip_source_function(za.get(), &MemberSource::Callback, state);
    if (source == nullptr) {
      delete state;
      continue;
    }
    if (zip_file_add(za.get(), name.c_str(), source, flags | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);  // frees the state too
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
                          platform::FileSystem& fsys, uint64_t maxBytes) {
  int error = 0;
  ZipArchive za(zip_open(ZipName(archive).c_str(), ZIP_RDONLY, &error));
  if (!za) return false;
  std::error_code ec;
  fs::create_directories(target, ec);
  const fs::path root = fs::canonical(target, ec);
  if (ec) return false;
  const auto rootInfo = fsys.Stat(root);
  if (!rootInfo || rootInfo->onPseudoFileSystem) return false;
  uint64_t left = maxBytes;
  if (const auto free = fsys.FreeSpace(root)) left = std::min(left, *free);

  bool ok = true;
  std::vector<std::pair<fs::path, platform::FileTime>> folderTimes;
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
    std::optional<platform::FileTime> time;
    if (st.valid & ZIP_STAT_MTIME) time = platform::FileTimeFromSeconds(st.mtime);
    const bool folder = name.back() == '/' || name.back() == '\\';
    const size_t folders = folder ? parts->size() : parts->size() - 1;
    const auto parent = EnterFolders(root, *parts, folders, fsys);
    if (!parent) {
      ok = false;
      continue;
    }
    if (folder) {
      if (time) folderTimes.emplace_back(*parent, *time);
      continue;
    }
    // What an entry says it holds is a first check; ExtractFile counts what really comes out.
    const bool over = (st.valid & ZIP_STAT_SIZE) && st.size > left;
    const fs::path dest = *parent / PathFromUtf8(parts->back());
    const Extracted result = over ? Extracted::overLimit : ExtractFile(za.get(), i, dest, fsys, left);
    if (result == Extracted::overLimit) {
      // Past the size limit or the free space the archive is not unpacked any further.
      TraceMessage("Archive unpacks to more than its limit or the free space: " + name);
      return false;
    }
    if (result == Extracted::failed) {
      ok = false;
      continue;
    }
    if (time) fsys.SetFileTimes(dest, *time, *time);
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
    // A drive in the middle ("a/C:x") would, on Windows, replace the whole path built so far
    // and lead out of the target; "name:stream" would write a hidden stream. No viewer's file
    // has a ':' in its name.
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace fernhold
