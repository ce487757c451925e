#include "vncserver/platform/posix/PosixFileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

namespace fernhold::platform {

namespace {

FileTime ToFileTime(const timespec& t) { return FileTimeFromSeconds(t.tv_sec, t.tv_nsec); }

timespec ToTimespec(FileTime time) {
  const SplitTime split = SplitFileTime(time);
  // A time_t narrower than the file time takes the nearest time it holds.
  const int64_t s = std::clamp<int64_t>(split.seconds, std::numeric_limits<time_t>::min(),
                                        std::numeric_limits<time_t>::max());
  return timespec{static_cast<time_t>(s), static_cast<long>(split.nanoseconds)};
}

// File systems whose files the kernel makes up. devtmpfs reports itself as tmpfs, whose regular
// files are stored like any other; its devices fail the regular-file check.
bool IsPseudoFileSystem(const struct statfs& sf) {
  static constexpr uint32_t kTypes[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x62656570,  // configfs
      0x6165676c,  // pstore
      0xde5e81e4,  // efivarfs
      0xcafe4a11,  // bpf
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x42494e4d,  // binfmt_misc
      0x65735543,  // fusectl
      0x19800202,  // mqueue
      0x67596969,  // rpc_pipefs
      0x6e736673,  // nsfs
      0x1cd1,      // devpts
  };
  const auto type = static_cast<uint32_t>(sf.f_type);
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// What was opened holds data: a regular file on a file system that stores it.
bool HoldsData(int fd) {
  struct stat st {};
  struct statfs sf {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fstatfs(fd, &sf) == 0 &&
         !IsPseudoFileSystem(sf);
}

// Opens without waiting: a pipe or device put in the file's place must not hold the session.
// With create, a missing file is made, and removed again when it turns out to hold no data.
FileHandle OpenDataFile(const std::filesystem::path& path, int flags, const char* mode,
                        bool create, bool emptied) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  bool created = false;
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return nullptr;
  // Emptied only once it is known to hold data: truncating is a write too.
  if (!HoldsData(fd) || (emptied && ftruncate(fd, 0) != 0)) {
    if (created) unlink(path.c_str());
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(fdopen(fd, mode));
  if (!file) close(fd);
  return file;
}

std::string Home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The value of key in user-dirs.dirs: "$HOME/rest" or an absolute path, quoted. Empty when the
// file or the key is missing or the value has another form (the file's own rules).
std::string UserDirsValue(const std::string& key, const std::string& home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else if (!home.empty())
    config = home + "/.config";
  else
    return {};
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(start + key.size() + 1);
    if (value.size() < 2 || value.front() != '"') return {};
    const size_t close = value.find('"', 1);
    if (close == std::string::npos) return {};
    value = value.substr(1, close - 1);
    if (value.rfind("$HOME", 0) == 0) {
      const std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') return {};
      return home + rest;
    }
    return value.rfind('/', 0) == 0 ? value : std::string();
  }
  return {};
}

}  // namespace

std::optional<FileInfo> PosixFileSystem::Stat(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.writable = access(path.c_str(), W_OK) == 0;
  struct statfs sf {};
  info.onPseudoFileSystem = statfs(path.c_str(), &sf) == 0 && IsPseudoFileSystem(sf);
  info.size = static_cast<uint64_t>(st.st_size);
  info.accessTime = ToFileTime(st.st_atim);
  info.writeTime = ToFileTime(st.st_mtim);
  // Linux keeps no creation time in stat; the last write is the closest stand-in.
  info.creationTime = info.writeTime;
  return info;
}

std::optional<uint64_t> PosixFileSystem::FreeSpace(const std::filesystem::path& folder) {
  struct statvfs sv {};
  if (statvfs(folder.empty() ? "." : folder.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

bool PosixFileSystem::SetFileTimes(const std::filesystem::path& path, FileTime accessTime,
                                   FileTime writeTime) {
  // The kernel stores a time the file system cannot keep as the nearest one it can.
  const timespec times[2] = {ToTimespec(accessTime), ToTimespec(writeTime)};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

FileHandle PosixFileSystem::OpenForReading(const std::filesystem::path& path) {
  return OpenDataFile(path, O_RDONLY, "rb", false, false);
}

FileHandle PosixFileSystem::OpenForWriting(const std::filesystem::path& path, bool emptied) {
  return OpenDataFile(path, O_RDWR, "r+b", true, emptied);
}

std::filesystem::path PosixFileSystem::SpecialFolderPath(SpecialFolder which) {
  if (which == SpecialFolder::NetworkFavorites) return {};  // no network neighbourhood here
  const std::string home = Home();
  const bool desktop = which == SpecialFolder::Desktop;
  std::string folder = UserDirsValue(desktop ? "XDG_DESKTOP_DIR" : "XDG_DOCUMENTS_DIR", home);
  // Without an entry the desktop is ~/Desktop and other folders are the home folder itself.
  if (folder.empty() && !home.empty()) folder = desktop ? home + "/Desktop" : home;
  return folder;
}

std::filesystem::path PosixFileSystem::CreatePrivateTempFolder() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') base = t;
  std::string pattern = base + "/fernhold-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return {};  // mkdtemp makes it 0700
  return std::filesystem::path(name.data());
}

}  // namespace fernhold::platform
