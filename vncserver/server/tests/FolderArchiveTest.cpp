// Folder archives: what goes in, what comes out, and that hostile archives never write outside
// their target.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "vncserver/platform/recording/RecordingFileSystem.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferTestHost.h"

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
                          "a\\..\\b", "..", "./", "/"}) {
    EXPECT_EQ(SafeEntryPath(bad), std::nullopt) << bad;
  }
}

class FolderArchiveTest : public ::testing::Test {
 protected:
  // An archive with entries named raw (no checks, no conversion), for hostile cases.
  struct RawEntry {
    std::string name;
    std::string data;
    bool link = false;
  };
  void WriteRawArchive(const fs::path& archive, const std::vector<RawEntry>& entries) {
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      ASSERT_GE(index, 0) << e.name;
      if (e.link) {
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (0120777u) << 16);
      }
    }
    ASSERT_EQ(zip_close(za), 0);
  }

  ScopedTempFolder folder_{"zip-test"};
  const fs::path root_ = folder_.path();
  platform::RecordingFileSystem fs_;
};

TEST_F(FolderArchiveTest, TreeWithNestedAndEmptyFoldersRoundTripsWithTimes) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "a" / "b" / "c");
  fs::create_directories(src / "empty");
  fs::create_directories(src / "a" / "also empty");
  WriteFile(src / "top.txt", "top");
  WriteFile(src / "a" / "b" / "c" / "deep.bin", std::string(100000, 'd'));
  WriteFile(src / "caf\u00E9.txt", "1252");
  WriteFile(src / "\u65E5\u672C.txt", "utf8");
  const int64_t t = 1112191740LL * 1000000000;  // 2005-03-30 14:09:00 UTC
  for (const char* p : {"top.txt", "a/b/c/deep.bin", "empty", "a"}) fs_.SetFileTimes(src / p, t, t);

  ASSERT_TRUE(CreateFolderArchive(src, root_ / "tree.zip", fs_));
  ASSERT_TRUE(ExtractFolderArchive(root_ / "tree.zip", root_ / "out", fs_));
  EXPECT_EQ(FolderTree(root_ / "out"), FolderTree(src));
  EXPECT_EQ(ReadFile(root_ / "out" / "a" / "b" / "c" / "deep.bin"), std::string(100000, 'd'));
  EXPECT_EQ(ReadFile(root_ / "out" / "caf\u00E9.txt"), "1252");
  EXPECT_EQ(ReadFile(root_ / "out" / "\u65E5\u672C.txt"), "utf8");
  // Zip keeps times to two seconds.
  for (const char* p : {"top.txt", "a/b/c/deep.bin", "empty", "a"}) {
    EXPECT_NEAR(static_cast<double>(fs_.Stat(root_ / "out" / p)->writeTime), static_cast<double>(t),
                2e9)
        << p;
  }

  // Names are relative with "/"; what fits the viewers' code page is stored in it unmarked.
  int error = 0;
  zip_t* za = zip_open((root_ / "tree.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
  }
  zip_discard(za);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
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

TEST_F(FolderArchiveTest, UnmarkedNamesInTheViewersCodePageBecomeUtf8) {
  WriteRawArchive(root_ / "w.zip", {{"r\xE9sum\xE9\\na\xEFve.txt", "x"}, {"\u00FCber.txt", "y"}});
  ASSERT_TRUE(ExtractFolderArchive(root_ / "w.zip", root_ / "t", fs_));
  EXPECT_EQ(ReadFile(root_ / "t" / "r\u00E9sum\u00E9" / "na\u00EFve.txt"), "x");
  EXPECT_EQ(ReadFile(root_ / "t" / "\u00FCber.txt"), "y");
}

}  // namespace
}  // namespace fernhold::test
