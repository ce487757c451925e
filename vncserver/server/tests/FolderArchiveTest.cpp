// Folder archives: what goes in, what comes out, that hostile archives never write outside
// their target, and that packing and unpacking stay within their limits.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "vncserver/base/ByteOrder.h"
#ifndef _WIN32
#include "vncserver/platform/posix/PosixFileSystem.h"
#endif
#include "vncserver/platform/recording/RecordingFileSystem.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferTestHost.h"
#include "tests/support/SystemBackend.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;

TEST(SafeEntryPathTest, RefusesNamesThatLeaveTheTarget) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SafeEntryPath("a.txt"), Parts{"a.txt"});
  EXPECT_EQ(SafeEntryPath("sub/b.txt"), (Parts{"sub", "b.txt"}));
  EXPECT_EQ(SafeEntryPath("sub\\b.txt"), (Parts{"sub", "b.txt"}));
  EXPECT_EQ(SafeEntryPath("sub/"), Parts{"sub"});
  EXPECT_EQ(SafeEntryPath("./a//b\\.\\c"), (Parts{"a", "b", "c"}));
  EXPECT_EQ(SafeEntryPath("..a/b.."), (Parts{"..a", "b.."}));  // only whole ".." parts
  for (const char* bad : {"", "/etc/passwd", "\\x", "C:/x", "c:x", "../x", "..\\x", "a/../../x",
                          "a\\..\\b", "..", "./", "/", "a/C:x", "a\\c:\\x", "a/b.txt:hidden",
                          "a/C:"}) {
    EXPECT_EQ(SafeEntryPath(bad), std::nullopt) << bad;
  }
}

class FolderArchiveTest : public ::testing::Test {
 protected:
  ScopedTempFolder folder_{"zip-test"};
  const fs::path root_ = folder_.path();
  platform::RecordingFileSystem fs_;
};

// Path names below are u8 literals: a plain string would be read in the ANSI code page on Windows.
TEST_F(FolderArchiveTest, TreeWithNestedAndEmptyFoldersRoundTripsWithTimes) {
  // The system's own file system: folder times are set the way the server sets them.
  SystemFileSystem files;
  const fs::path src = root_ / "src";
  fs::create_directories(src / "a" / "b" / "c");
  fs::create_directories(src / "empty");
  fs::create_directories(src / "a" / "also empty");
  WriteFile(src / "top.txt", "top");
  WriteFile(src / "a" / "b" / "c" / "deep.bin", std::string(100000, 'd'));
  WriteFile(src / u8"caf\u00E9.txt", "1252");
  WriteFile(src / u8"\u65E5\u672C.txt", "utf8");
  const platform::FileTime t = UtcTime(2005, 3, 30, 14, 9);
  for (const char* p : {"top.txt", "a/b/c/deep.bin", "empty", "a"}) files.SetFileTimes(src / p, t, t);

  ASSERT_TRUE(CreateFolderArchive(src, root_ / "tree.zip", files));
  ASSERT_TRUE(ExtractFolderArchive(root_ / "tree.zip", root_ / "out", files));
  EXPECT_EQ(FolderTree(root_ / "out"), FolderTree(src));
  EXPECT_EQ(ReadFile(root_ / "out" / "a" / "b" / "c" / "deep.bin"), std::string(100000, 'd'));
  EXPECT_EQ(ReadFile(root_ / "out" / u8"caf\u00E9.txt"), "1252");
  EXPECT_EQ(ReadFile(root_ / "out" / u8"\u65E5\u672C.txt"), "utf8");
  // Zip keeps times to two seconds.
  for (const char* p : {"top.txt", "a/b/c/deep.bin", "empty", "a"}) {
    EXPECT_LE(abs(files.Stat(root_ / "out" / p)->writeTime - t), std::chrono::seconds(2)) << p;
  }

  // Names are relative with "/"; what fits the viewers' code page is stored in it unmarked.
  EXPECT_EQ(ArchiveNames(root_ / "tree.zip"),
            (std::vector<std::string>{"a/", "a/also empty/", "a/b/", "a/b/c/", "a/b/c/deep.bin",
                                      "caf\xE9.txt", "empty/", "top.txt", "\u65E5\u672C.txt"}));
}

TEST_F(FolderArchiveTest, EmptyFolderGivesAnEmptyArchive) {
  fs::create_directories(root_ / "nothing");
  ASSERT_TRUE(CreateFolderArchive(root_ / "nothing", root_ / "empty.zip", fs_));
  EXPECT_EQ(fs::file_size(root_ / "empty.zip"), 22u);
  ASSERT_TRUE(ExtractFolderArchive(root_ / "empty.zip", root_ / "deep" / "target", fs_));
  EXPECT_TRUE(fs::is_directory(root_ / "deep" / "target"));
  EXPECT_TRUE(fs::is_empty(root_ / "deep" / "target"));
}

TEST_F(FolderArchiveTest, ExistingArchiveIsReplacedAndMissingFolderFails) {
  fs::create_directories(root_ / "f");
  WriteFile(root_ / "f" / "x", "x");
  WriteFile(root_ / "out.zip", "old junk");
  ASSERT_TRUE(CreateFolderArchive(root_ / "f", root_ / "out.zip", fs_));
  ASSERT_TRUE(ExtractFolderArchive(root_ / "out.zip", root_ / "t", fs_));
  EXPECT_EQ(ReadFile(root_ / "t" / "x"), "x");
  EXPECT_FALSE(CreateFolderArchive(root_ / "missing", root_ / "m.zip", fs_));
  EXPECT_FALSE(ExtractFolderArchive(root_ / "f" / "x", root_ / "t2", fs_));  // not a zip
}

// Not on Windows: the toolchain's std::filesystem makes no symbolic links there.
#ifndef _WIN32
TEST_F(FolderArchiveTest, HostileEntriesNeverWriteOutsideTheTarget) {
  const fs::path outside = root_ / "outside";
  const fs::path target = root_ / "in" / "target";
  fs::create_directories(outside);
  fs::create_directories(target);
  fs::create_directory_symlink(outside, target / "out");  // a link already in the target
  WriteRawArchive(root_ / "evil.zip", {{"../evil1", "1"},
                                       {"..\\evil2", "2"},
                                       {"/tmp/evil3", "3"},
                                       {"C:/evil4", "4"},
                                       {"a/../../evil5", "5"},
                                       {"sub\\..\\..\\evil6", "6"},
                                       {"out/evil7", "7"},
                                       {"link", outside.string(), true},
                                       {"good/ok.txt", "ok"},
                                       {"good\\win.txt", "win"}});

  EXPECT_FALSE(ExtractFolderArchive(root_ / "evil.zip", target, fs_));
  EXPECT_EQ(ReadFile(target / "good" / "ok.txt"), "ok");
  EXPECT_EQ(ReadFile(target / "good" / "win.txt"), "win");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
  EXPECT_EQ(FolderTree(root_ / "in"),
            (std::vector<std::string>{"target/", "target/good/", "target/good/ok.txt",
                                      "target/good/win.txt", "target/out/"}));
  EXPECT_FALSE(fs::exists("/tmp/evil3"));
}
#endif

// Not on Windows: the toolchain's std::filesystem makes no symbolic links there.
#ifndef _WIN32
TEST_F(FolderArchiveTest, OverwritesFilesAndReplacesLinksInsteadOfWritingThroughThem) {
  const fs::path target = root_ / "t";
  fs::create_directories(target / "inner");
  WriteFile(root_ / "secret", "secret");
  WriteFile(target / "a.txt", "old and longer");
  fs::create_symlink(root_ / "secret", target / "b.txt");
  fs::create_directory_symlink(target / "inner", target / "alias");  // leads inside: usable
  WriteRawArchive(root_ / "x.zip", {{"a.txt", "new"}, {"b.txt", "bee"}, {"alias/c.txt", "sea"}});

  ASSERT_TRUE(ExtractFolderArchive(root_ / "x.zip", target, fs_));
  EXPECT_EQ(ReadFile(target / "a.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(target / "b.txt"));
  EXPECT_EQ(ReadFile(target / "b.txt"), "bee");
  EXPECT_EQ(ReadFile(root_ / "secret"), "secret");
  EXPECT_EQ(ReadFile(target / "inner" / "c.txt"), "sea");
}
#endif

TEST_F(FolderArchiveTest, UnmarkedNamesInTheViewersCodePageBecomeUtf8) {
  WriteRawArchive(root_ / "w.zip", {{"r\xE9sum\xE9\\na\xEFve.txt", "x"}, {"\u00FCber.txt", "y"}});
  ASSERT_TRUE(ExtractFolderArchive(root_ / "w.zip", root_ / "t", fs_));
  EXPECT_EQ(ReadFile(root_ / "t" / u8"r\u00E9sum\u00E9" / u8"na\u00EFve.txt"), "x");
  EXPECT_EQ(ReadFile(root_ / "t" / u8"\u00FCber.txt"), "y");
}

// Linux only: the kernel's made-up files live in /proc and /sys.
#ifndef _WIN32
TEST_F(FolderArchiveTest, KernelFilesAreLeftOut) {
  platform::PosixFileSystem posix;
  const fs::path src = root_ / "src";
  fs::create_directories(src / "sub");
  WriteFile(src / "a.txt", "a");
  // Links to regular files go in as files; these lead to files the kernel makes up.
  fs::create_symlink("/proc/self/status", src / "status");
  fs::create_symlink("/sys/kernel/uevent_seqnum", src / "sub" / "seqnum");
  ASSERT_TRUE(CreateFolderArchive(src, root_ / "k.zip", posix));
  EXPECT_EQ(ArchiveNames(root_ / "k.zip"), (std::vector<std::string>{"a.txt", "sub/"}));
}
#endif

TEST_F(FolderArchiveTest, UnpackingStopsAtItsLimitOrTheFreeSpaceAndRemovesTheEntry) {
  // A zip bomb: 64 MiB of zeros in some 64 KB, after a small entry.
  WriteRawArchive(root_ / "bomb.zip",
                  {{"first.txt", "first"}, {"zeros.bin", std::string(64 << 20, '\0')}});
  ASSERT_LT(fs::file_size(root_ / "bomb.zip"), 1u << 20);
  WriteRawArchive(root_ / "two.zip",
                  {{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')}});
  struct Case {
    const char* label;
    fs::path archive;
    uint64_t maxBytes;
    std::optional<uint64_t> free;
    bool whole;
    std::vector<std::string> unpacked;
  };
  const std::vector<Case> cases = {
      {"bomb past the limit", root_ / "bomb.zip", 1 << 20, std::nullopt, false, {"first.txt"}},
      {"bomb past the free space", root_ / "bomb.zip", kDefaultMaxFolderArchiveBytes, 1 << 20,
       false, {"first.txt"}},
      {"exactly the limit", root_ / "two.zip", 2000, std::nullopt, true, {"a.txt", "b.txt"}},
      {"a byte short", root_ / "two.zip", 1999, std::nullopt, false, {"a.txt"}},
      {"a byte short of the free space", root_ / "two.zip", 1 << 20, 1999, false, {"a.txt"}},
  };
  for (const Case& c : cases) {
    fs_.SetFreeSpace(c.free);
    const fs::path target = root_ / "out" / c.label;
    EXPECT_EQ(ExtractFolderArchive(c.archive, target, fs_, c.maxBytes), c.whole) << c.label;
    EXPECT_EQ(FolderTree(target), c.unpacked) << c.label;
  }
}

TEST_F(FolderArchiveTest, SizesTheArchiveStatesAreNotTrusted) {
  // The bomb's entry claims to hold 5 bytes; its data inflates to 64 MiB.
  WriteRawArchive(root_ / "liar.zip", {{"zeros.bin", std::string(64 << 20, '\0')}});
  std::string zip = ReadFile(root_ / "liar.zip");
  size_t patched = 0;
  for (const std::string& signature : {std::string("PK\3\4"), std::string("PK\1\2")}) {
    const size_t at = zip.find(signature);
    ASSERT_NE(at, std::string::npos);
    // The uncompressed size: 22 bytes into a local header, 24 into a central one.
    const size_t field = at + (signature[2] == 3 ? 22 : 24);
    WriteLE32(reinterpret_cast<uint8_t*>(zip.data() + field), 5);
    ++patched;
  }
  ASSERT_EQ(patched, 2u);
  WriteFile(root_ / "liar.zip", zip);
  EXPECT_FALSE(ExtractFolderArchive(root_ / "liar.zip", root_ / "t", fs_, 1 << 20));
  EXPECT_TRUE(FolderTree(root_ / "t").empty());
}

}  // namespace
}  // namespace fernhold::test
