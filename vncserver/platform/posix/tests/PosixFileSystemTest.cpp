// The POSIX file-system services: stat with access times, utimensat, statvfs, XDG folders and
// private temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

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

TEST_F(PosixFileSystemTest, StatAndSetTimesKeepAccessAndWriteApart) {
  std::ofstream(root_ / "f") << "12345";
  const int64_t access = 1000000000LL * 1600000000 + 123456789;
  const int64_t write = 1000000000LL * 1112191740 + 5;
  ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", access, write));
  const auto info = fs_.Stat(root_ / "f");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isRegular);
  EXPECT_FALSE(info->isDirectory);
  EXPECT_TRUE(info->writable);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->accessTime, access);
  EXPECT_EQ(info->writeTime, write);
  // Before 1970 too.
  ASSERT_TRUE(fs_.SetFileTimes(root_ / "f", -1500000000, -1500000000));
  EXPECT_EQ(fs_.Stat(root_ / "f")->writeTime, -1500000000);

  EXPECT_TRUE(fs_.Stat(root_)->isDirectory);
  EXPECT_FALSE(fs_.Stat(root_ / "missing"));
  EXPECT_FALSE(fs_.SetFileTimes(root_ / "missing", 0, 0));
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const auto link = fs_.Stat(root_ / "dangling");
  ASSERT_TRUE(link);  // listed, though it leads nowhere
  EXPECT_FALSE(link->isRegular);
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
