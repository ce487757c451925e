// The POSIX file-system services: stat with access times and pseudo file systems, utimensat,
// opening files that hold data, statvfs, XDG folders and private temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vncserver/platform/posix/PosixFileSystem.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PosixFileSystemTest : public ::testing::Test {
 protected:
  PosixFileSystemTest() {
    root_ =
        fs::temp_directory_path() / ("fernhold-posix-fs-" + std::to_string(std::random_device()()));
    fs::create_directories(root_);
  }
  ~PosixFileSystemTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  PosixFileSystem fs_;
};

FileTime Utc(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return FileTime{sys_days(year(y) / month(m) / day(d))};
}

TEST_F(PosixFileSystemTest, StatAndSetTimesKeepAccessAndWriteApart) {
  std::ofstream(root_ / "f") << "12345";
  const FileTime access = FileTimeFromSeconds(1600000000, 123456700);
  const FileTime write = FileTimeFromSeconds(1112191740, 500);
  ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", access, write));
  const auto info = fs_.Stat(root_ / "f");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isRegular);
  EXPECT_TRUE(info->HoldsData());
  EXPECT_FALSE(info->isDirectory);
  EXPECT_TRUE(info->writable);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->accessTime, access);
  EXPECT_EQ(info->writeTime, write);
  // Before 1970 too.
  const FileTime early = FileTimeFromSeconds(-2, 500000000);
  ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", early, early));
  EXPECT_EQ(fs_.Stat(root_ / "f")->writeTime, early);

  EXPECT_TRUE(fs_.Stat(root_)->isDirectory);
  EXPECT_FALSE(fs_.Stat(root_ / "missing"));
  EXPECT_FALSE(fs_.SetFileTimes(root_ / "missing", FileTime{}, FileTime{}));
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const auto link = fs_.Stat(root_ / "dangling");
  ASSERT_TRUE(link);  // listed, though it leads nowhere
  EXPECT_FALSE(link->isRegular);
}

TEST_F(PosixFileSystemTest, DatesFarFromNowAreKeptOrTakeTheNearestTimeTheFileSystemHas) {
  std::ofstream(root_ / "f") << "x";
  // 2400 fits every file system with more than 32-bit times (ext4 keeps up to 2446).
  ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", Utc(2400, 1, 1), Utc(2400, 1, 1)));
  EXPECT_EQ(fs_.Stat(root_ / "f")->writeTime, Utc(2400, 1, 1));
  EXPECT_EQ(fs_.Stat(root_ / "f")->accessTime, Utc(2400, 1, 1));
  // Beyond what the file system keeps a time stays on its side of today, at that side's limit.
  const FileTime latest = FileTime(FileTicks::max());
  const FileTime earliest = FileTime(FileTicks::min());
  for (const FileTime late : {Utc(3000, 1, 1), Utc(9999, 12, 31), latest}) {
    ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", late, late));
    EXPECT_GE(fs_.Stat(root_ / "f")->writeTime, Utc(2400, 1, 1));
  }
  for (const FileTime early : {Utc(1601, 1, 1), earliest}) {
    ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", early, early));
    EXPECT_LE(fs_.Stat(root_ / "f")->writeTime, Utc(1902, 1, 1));
  }
  // What a 64-bit time_t holds beyond a file time's range is clamped to that range.
  EXPECT_EQ(FileTimeFromSeconds(std::numeric_limits<int64_t>::max()), latest);
  EXPECT_EQ(FileTimeFromSeconds(std::numeric_limits<int64_t>::min()), earliest);
}

TEST_F(PosixFileSystemTest, KernelFilesHoldNoDataAndAreNotOpened) {
  std::ofstream(root_ / "plain") << "data";
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    bool pseudo;  // on a file system the kernel makes up
    bool regular;
  };
  const std::vector<Case> cases = {
      {root_ / "plain", false, true},
      {"/proc/self/status", true, true},
      {"/proc/self/pagemap", true, true},
      {"/proc/self/comm", true, true},
      {"/sys/kernel/uevent_seqnum", true, true},
      {root_ / "fifo", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Some containers mount no /sys.
    if (c.path.string().starts_with("/sys/") && !fs::exists(c.path)) continue;
    const auto info = fs_.Stat(c.path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->onPseudoFileSystem, c.pseudo);
    EXPECT_EQ(info->isRegular, c.regular);
    const bool data = c.regular && !c.pseudo;
    EXPECT_EQ(info->HoldsData(), data);
    // The pipe has no writer: an open that waited would never return.
    EXPECT_EQ(fs_.OpenForReading(c.path) != nullptr, data);
    EXPECT_EQ(fs_.OpenForWriting(c.path, false) != nullptr, data);
  }
  // A folder on such a file system says so too, and nothing is created in it.
  EXPECT_TRUE(fs_.Stat("/proc/self")->onPseudoFileSystem);
  EXPECT_FALSE(fs_.Stat(root_)->onPseudoFileSystem);
  EXPECT_EQ(fs_.OpenForWriting("/proc/self/fernhold-new", false), nullptr);
}

TEST_F(PosixFileSystemTest, ReadOnlyFileIsNotWritable) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
  std::ofstream(root_ / "ro") << "x";
  chmod((root_ / "ro").c_str(), 0444);
  EXPECT_FALSE(fs_.Stat(root_ / "ro")->writable);
}

TEST_F(PosixFileSystemTest, FreeSpaceIsThatOfTheFolder) {
  const auto free = fs_.FreeSpace(root_);
  ASSERT_TRUE(free);
  const auto expected = fs::space(root_).available;
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_FALSE(fs_.FreeSpace(root_ / "missing"));
}

TEST_F(PosixFileSystemTest, SpecialFoldersFollowUserDirsWithFallbacks) {
  const fs::path home = root_ / "home";
  const fs::path config = root_ / "config";
  fs::create_directories(config);
  ScopedEnv homeEnv("HOME", home.string());
  ScopedEnv configEnv("XDG_CONFIG_HOME", config.string());

  // No user-dirs.dirs: the desktop is ~/Desktop, documents the home folder.
  EXPECT_EQ(fs_.SpecialFolderPath(SpecialFolder::Desktop), home / "Desktop");
  EXPECT_EQ(fs_.SpecialFolderPath(SpecialFolder::Documents), home);

  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                              "  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  EXPECT_EQ(fs_.SpecialFolderPath(SpecialFolder::Desktop), home / "Schreibtisch");
  EXPECT_EQ(fs_.SpecialFolderPath(SpecialFolder::Documents), fs::path("/srv/docs"));

  // A value of another form is ignored.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"relative/x\"\n";
  EXPECT_EQ(fs_.SpecialFolderPath(SpecialFolder::Desktop), home / "Desktop");
}

TEST_F(PosixFileSystemTest, PrivateTempFoldersAreNewAndOwnerOnly) {
  ScopedEnv tmp("TMPDIR", root_.string());
  const fs::path a = fs_.CreatePrivateTempFolder();
  const fs::path b = fs_.CreatePrivateTempFolder();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), root_);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace fernhold::platform
