#include "vncserver/platform/posix/PosixFileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fernhold::platform {

namespace {

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec Timespec(int64_t ns) {
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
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
  info.size = static_cast<uint64_t>(st.st_size);
  info.accessTime = Nanoseconds(st.st_atim);
  info.writeTime = Nanoseconds(st.st_mtim);
  // Linux keeps no creation time in stat; the last write is the closest stand-in.
  info.creationTime = info.writeTime;
  return info;
}

std::optional<uint64_t> PosixFileSystem::FreeSpace(const std::filesystem::path& folder) {
  struct statvfs sv {};
  if (statvfs(folder.empty() ? "." : folder.c_str(), &sv) != 0) return std::nullopt;
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

bool PosixFileSystem::SetFileTimes(const std::filesystem::path& path, int64_t accessTime,
                                   int64_t writeTime) {
  const timespec times[2] = {Timespec(accessTime), Timespec(writeTime)};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::filesystem::path PosixFileSystem::SpecialFolderPath(SpecialFolder which) {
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
