/*
 * Maps viewers' paths, which are strings in the ANSI code page, to wide std::filesystem paths, and
 * back again. It also lists folders and drives, describes files, sets their times and opens them
 * as std::FILE streams. Open, Stat, SetFileTimes and FromWirePath first reject device names
 * through NamesDevice. Times pass between FILETIME and FileTime through FromFiletime and
 * ToFiletime. Handle closes a system handle on every early return unless release has handed it on.
 */
#include "vncserver/platform/win32/Win32FileSystem.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

namespace fernhold::platform {

namespace fs = std::filesystem;

namespace {

// FILETIME counts 100-ns ticks since 1601, FileTime since 1970.
constexpr int64_t kTicks1601To1970 = 116444736000000000;

// The two halves join into one 64-bit tick count; a FILETIME equal to kTicks1601To1970 gives a
// FileTime of 0.
FileTime FromFiletime(const FILETIME& t) {
  const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  // Every FILETIME the system hands out is below 2^63.
  return FileTime(FileTicks(static_cast<int64_t>(std::min<uint64_t>(ticks, INT64_MAX)) -
                            kTicks1601To1970));
}

// The reverse of FromFiletime: times too late to fit are clamped to INT64_MAX, and times at or
// before 1601 become 1.
FILETIME ToFiletime(FileTime time) {
  const int64_t ticks = time.time_since_epoch().count();
  // Zero would tell SetFileTime to leave the time alone: the earliest time it keeps is 1.
  const int64_t since1601 =
      ticks > INT64_MAX - kTicks1601To1970 ? INT64_MAX
                                           : std::max<int64_t>(ticks + kTicks1601To1970, 1);
  return FILETIME{static_cast<DWORD>(since1601), static_cast<DWORD>(since1601 >> 32)};
}

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call sizes the result and the second fills it; bytes that are invalid in the code
  // page make the result empty, which callers treat as a failure.
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Characters the code page lacks come out as '?'.
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, "?", nullptr);
  if (n <= 0) return {};
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                      "?", nullptr);
  return narrow;
}

// The fields the system's two descriptions of a file share.
template <class Data>
void Describe(const Data& data, FileInfo& info) {
  info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.writable = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  // The size combines its high and low 32-bit halves into one 64-bit value.
  info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  info.creationTime = FromFiletime(data.ftCreationTime);
  info.accessTime = FromFiletime(data.ftLastAccessTime);
  info.writeTime = FromFiletime(data.ftLastWriteTime);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // Hands ownership out, leaving the destructor nothing to close.
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// A file that holds data: on a disk and not a folder. Devices (FILE_TYPE_CHAR), pipes and
// anything else a name can open are not.
bool HoldsData(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileHandle Open(const fs::path& path, bool write, bool emptied) {
  if (NamesDevice(Narrow(path.wstring()))) return nullptr;
  // Writing opens or creates the file and lets others only read it; reading needs an existing file
  // and lets others read and write.
  Handle h(CreateFileW(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                       write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Devices, pipes and folders are refused; the Handle destructor closes them.
  if (!h.ok() || !HoldsData(h.h)) return nullptr;
  // Emptied here rather than with CREATE_ALWAYS, which refuses hidden and system files.
  if (emptied && !SetEndOfFile(h.h)) return nullptr;
  // If this fails, h still owns the handle and closes it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.h),
                                 _O_BINARY | (write ? _O_RDWR : _O_RDONLY));
  if (fd < 0) return nullptr;
  h.release();  // the descriptor owns it now
  // Mode "r+b" matches the read-write descriptor and never truncates, since emptying was done
  // above.
  std::FILE* file = _fdopen(fd, write ? "r+b" : "rb");
  if (file == nullptr) {
    _close(fd);
    return nullptr;
  }
  return FileHandle(file);
}

}  // namespace

// Checks each component: for "C:\dir\nul.txt " the part "nul.txt " is cut at its dot to "nul",
// which upper-cased is "NUL", so the answer is true.
bool NamesDevice(std::string_view path) {
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      (path[2] == '.' || path[2] == '?') && IsSeparator(path[3])) {
    return true;
  }
  if (path.size() >= 4 && IsSeparator(path[0]) && path[1] == '?' && path[2] == '?' &&
      IsSeparator(path[3])) {
    return true;
  }
  static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                   "CONOUT$"};
  size_t start = 0;
  // Using <= also checks the empty part after a trailing separator, which matches nothing; the
  // loop ends when start reaches size + 1.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    // The system drops a drive, an extension and trailing blanks and dots before it looks
    // for a device of that name.
    if (part.size() >= 2 && part[1] == ':') part.remove_prefix(2);
    part = part.substr(0, part.find('.'));
    while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.remove_suffix(1);
    std::string upper(part);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(std::begin(kReserved), std::end(kReserved), upper) != std::end(kReserved)) {
      return true;
    }
    // COM or LPT followed by a single digit, including 0; "COM10" has five characters and does not
    // match.
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
        std::isdigit(static_cast<unsigned char>(upper[3]))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<fs::path> Win32FileSystem::FromWirePath(std::string_view wire) {
  // An embedded NUL would cut the name short in the system calls.
  if (wire.find('\0') != std::string_view::npos || NamesDevice(wire)) return std::nullopt;
  // Only a path from a drive's root or a share names one file: anything else would be found
  // from the server's working folder, which the viewer neither sees nor chose.
  const bool fromDrive = wire.size() >= 3 && std::isalpha(static_cast<unsigned char>(wire[0])) &&
                         wire[1] == ':' && IsSeparator(wire[2]);
  // A share begins with exactly two separators and then a name, as in "\\server\share"; a third
  // separator is refused.
  const bool share = wire.size() >= 3 && IsSeparator(wire[0]) && IsSeparator(wire[1]) &&
                     !IsSeparator(wire[2]);
  if (!fromDrive && !share) return std::nullopt;
  const std::wstring wide = Widen(wire);
  if (wide.empty()) return std::nullopt;
  return fs::path(wide);
}

std::string Win32FileSystem::ToWirePath(const fs::path& local) {
  std::string wire = Narrow(local.wstring());
  std::replace(wire.begin(), wire.end(), '/', '\\');
  return wire;
}

// The wire path is a prefix for the search: "C:\Users\" searches "C:\Users\*". The ANSI search
// uses the wire string itself, while FromWirePath only validates it.
std::vector<FolderEntry> Win32FileSystem::FindEntries(std::string_view wire) {
  if (!FromWirePath(wire)) return {};
  const std::string pattern = std::string(wire) + "*";
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return {};
  std::vector<FolderEntry> entries;
  do {
    // "." is skipped but ".." is listed.
    if (std::string_view(data.cFileName) == ".") continue;
    FolderEntry entry;
    entry.name = data.cFileName;
    entry.attributes = data.dwFileAttributes;
    entry.creationTime = FromFiletime(data.ftCreationTime);
    entry.accessTime = FromFiletime(data.ftLastAccessTime);
    entry.writeTime = FromFiletime(data.ftLastWriteTime);
    entry.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    entry.reserved0 = data.dwReserved0;
    entry.reserved1 = data.dwReserved1;
    entries.push_back(std::move(entry));
  } while (FindNextFileA(search, &data));
  FindClose(search);
  return entries;
}

// GetLogicalDriveStringsA fills entries of four characters, such as "C:\" plus a NUL; each entry's
// third character is replaced by a type letter, so a fixed "C:\" becomes "C:l", and unknown types
// keep '\'.
std::string Win32FileSystem::DriveList() {
  char buffer[256] = {};
  const DWORD count = GetLogicalDriveStringsA(sizeof buffer - 1, buffer);
  // Twenty-six drives take 104 characters; more than the buffer means it holds nothing.
  if (count == 0 || count >= sizeof buffer) return {};
  // Steps over whole four-character entries.
  for (DWORD at = 0; at + 3 < count; at += 4) {
    const char root[] = {buffer[at], buffer[at + 1], '\\', '\0'};
    switch (GetDriveTypeA(root)) {
      case DRIVE_REMOVABLE: buffer[at + 2] = 'f'; break;
      case DRIVE_FIXED: buffer[at + 2] = 'l'; break;
      case DRIVE_REMOTE: buffer[at + 2] = 'n'; break;
      case DRIVE_CDROM: buffer[at + 2] = 'c'; break;
      default: break;
    }
  }
  // The string keeps the NULs that separate the entries.
  return std::string(buffer, count);
}

std::optional<FileInfo> Win32FileSystem::Stat(const fs::path& path) {
  FileInfo info;
  if (NamesDevice(Narrow(path.wstring()))) return info;  // there, but no file
  // Opened with no access at all, so a link leads to its target and a file another program
  // holds open can still be described.
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION data;
  if (h.ok() && GetFileInformationByHandle(h.h, &data)) {
    Describe(data, info);
    // Only a disk file that is not a folder is regular.
    info.isRegular = !info.isDirectory && GetFileType(h.h) == FILE_TYPE_DISK;
    return info;
  }
  // A link whose target is gone describes itself, which is no file to read.
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    return std::nullopt;
  }
  Describe(attributes, info);
  // A reparse point that could not be opened counts as not regular.
  info.isRegular =
      !info.isDirectory && (attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return info;
}

std::optional<uint64_t> Win32FileSystem::FreeSpace(const fs::path& folder) {
  ULARGE_INTEGER available;
  // The space available to the calling user, which may be less than the disk's total free space.
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

bool Win32FileSystem::SetFileTimes(const fs::path& path, FileTime accessTime,
                                   FileTime writeTime) {
  if (NamesDevice(Narrow(path.wstring()))) return false;
  // Attribute-writing access is enough for SetFileTime, and backup semantics admits folders.
  Handle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return false;
  const FILETIME access = ToFiletime(accessTime);
  const FILETIME write = ToFiletime(writeTime);
  // A null creation time leaves that time unchanged.
  return SetFileTime(h.h, nullptr, &access, &write) != 0;
}

FileHandle Win32FileSystem::OpenForReading(const fs::path& path) {
  return Open(path, false, false);
}

FileHandle Win32FileSystem::OpenForWriting(const fs::path& path, bool emptied) {
  return Open(path, true, emptied);
}

fs::path Win32FileSystem::SpecialFolderPath(SpecialFolder which) {
  // Any value other than Documents or Desktop maps to CSIDL_NETHOOD.
  const int csidl = which == SpecialFolder::Documents ? CSIDL_PERSONAL
                    : which == SpecialFolder::Desktop ? CSIDL_DESKTOP
                                                      : CSIDL_NETHOOD;
  LPITEMIDLIST list = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &list)) || list == nullptr) return {};
  char path[MAX_PATH] = {};
  const bool found = SHGetPathFromIDListA(list, path) != FALSE;
  // The item list is freed whether or not a path was found.
  CoTaskMemFree(list);
  if (!found) return {};
  const std::wstring wide = Widen(path);
  return wide.empty() ? fs::path() : fs::path(wide);
}

fs::path Win32FileSystem::CreatePrivateTempFolder() {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size the system needed.
  if (n == 0 || n > MAX_PATH) return {};
  // The user's temporary folder is the user's own; a folder made in it inherits that.
  static std::atomic<unsigned> counter{0};
  // The name joins the process id, the tick count and a process-wide counter, as in
  // "fernhold-4242-987654-0". If the name exists, the next try takes the next counter value, while
  // any other error ends the search; after 100 tries an empty path is returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder =
        fs::path(base) / (L"fernhold-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetTickCount64()) + L"-" +
                          std::to_wstring(counter.fetch_add(1)));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace fernhold::platform
