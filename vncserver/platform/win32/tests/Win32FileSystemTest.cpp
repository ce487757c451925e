/*
 * Checks Win32FileSystem against what Windows itself reports: folder listings against
 * FindFirstFileA records, wire paths that must start from a root and name no device, code-page
 * conversion, the drive list, and opening, stat, file times and free space. It also checks that
 * device names are refused and that special and temporary folders are usable. The fixture gives
 * each test a fresh private temporary folder through the class under test and deletes it
 * afterwards. Tests call the system's ANSI functions on wire_ paths, so what they compare is what
 * a viewer would see.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vncserver/platform/win32/Win32FileSystem.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

// Joins the FILETIME's two 32-bit halves into one 64-bit tick count.
uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }
// Adds a fixed offset so a FileTime lines up with the system's FILETIME ticks; the listing test
// needs exact equality between the two.
uint64_t Ticks(FileTime t) { return static_cast<uint64_t>(t.time_since_epoch().count()) + 116444736000000000; }

// A folder of its own on Wine's drive C:, in the user's temporary folder.
class Win32FileSystemTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so files_ must stay declared before folder_, whose
  // initializer calls it; wire_ is set only once folder_ exists.
  Win32FileSystemTest() : folder_(files_.CreatePrivateTempFolder()) {
    wire_ = files_.ToWirePath(folder_) + "\\";
  }
  // Hidden, system and read-only attributes set by tests are cleared first so remove_all can
  // delete those files. The error_code overloads keep a failing cleanup from throwing out of a
  // destructor.
  ~Win32FileSystemTest() override {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ec)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(folder_, ec);
  }
  void Write(const std::string& name, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the test goes on.
    std::ofstream(folder_ / name, std::ios::binary) << data;
  }

  Win32FileSystem files_;
  fs::path folder_;
  std::string wire_;  // the folder as viewers name it, ending in "\"
};

TEST_F(Win32FileSystemTest, ListingsAreTheSystemsFindRecords) {
  ASSERT_FALSE(folder_.empty());
  // The wire form must start with a drive letter and ":\", the only form FromWirePath accepts for
  // a drive.
  EXPECT_EQ(wire_.substr(1, 2), ":\\");
  Write("a.txt", "hello");
  Write("hidden.txt", "h");
  Write("read-only.txt", "");
  fs::create_directory(folder_ / "sub");
  // Hidden plus system shows the listing does not skip entries that the shell usually hides.
  ASSERT_TRUE(SetFileAttributesA((wire_ + "hidden.txt").c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesA((wire_ + "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));

  const std::vector<FolderEntry> entries = files_.FindEntries(wire_);
  std::vector<std::string> names;
  for (const FolderEntry& e : entries) names.push_back(e.name);
  // The order FindEntries returns is not relied on, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // ".." is listed but "." is not.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "a.txt", "hidden.txt", "read-only.txt", "sub"}));
  for (const FolderEntry& e : entries) {
    // Each record is what the system itself reports for the name.
    WIN32_FIND_DATAA expected;
    HANDLE search = FindFirstFileA((wire_ + e.name).c_str(), &expected);
    // wire_ plus ".." finds the parent folder's own record, not this entry's, so for ".." only the
    // directory bit is checked.
    if (e.name == "..") {
      EXPECT_NE(e.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
      if (search != INVALID_HANDLE_VALUE) FindClose(search);
      continue;
    }
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << e.name;
    FindClose(search);
    EXPECT_EQ(e.attributes, expected.dwFileAttributes) << e.name;
    EXPECT_EQ(Ticks(e.writeTime), Ticks(expected.ftLastWriteTime)) << e.name;
    EXPECT_EQ(Ticks(e.creationTime), Ticks(expected.ftCreationTime)) << e.name;
    // Only the low 32 bits of the size are compared; every file written here is a few bytes.
    EXPECT_EQ(e.size, expected.nFileSizeLow) << e.name;
  }
  auto attributes = [&](const std::string& name) {
    for (const FolderEntry& e : entries) {
      if (e.name == name) return e.attributes;
    }
    return 0xFFFFFFFFu;
  };
  EXPECT_NE(attributes("hidden.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(attributes("hidden.txt") & FILE_ATTRIBUTE_SYSTEM, 0u);
  EXPECT_NE(attributes("read-only.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_NE(attributes("sub") & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // Without a final separator the search is for names that begin with the last part.
  const auto some = files_.FindEntries(wire_ + "re");
  // "re" is a prefix of read-only.txt alone among the names written, so exactly one entry comes
  // back.
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].name, "read-only.txt");
  EXPECT_TRUE(files_.FindEntries(wire_ + "nothing-begins-so").empty());
  // A folder that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(files_.FindEntries(wire_ + "missing\\").empty());
}

TEST(Win32FileSystem, OnlyPathsFromARootThatNameNoDevice) {
  Win32FileSystem files;
  struct Case {
    const char* wire;
    bool names;
  };
  for (const Case& c : {Case{"C:\\", true}, Case{"c:/x/y", true}, Case{"D:\\data\\a.txt", true},
                        Case{"\\\\server\\share\\x", true}, Case{"C:\\dir\\console.txt", true},
                        Case{"C:\\dir\\CONx", true}, Case{"C:\\COM10", true},
                        // Found from the working folder, which the viewer did not choose.
                        Case{"a.txt", false}, Case{"..\\..\\x", false}, Case{"\\x", false},
                        Case{"C:x", false}, Case{"C:", false}, Case{"", false},
                        // Devices, however they are spelt.
                        Case{"C:\\dir\\CON", false}, Case{"C:\\dir\\nul.txt", false},
                        Case{"C:\\dir\\Aux  ", false}, Case{"C:\\dir\\com1", false},
                        Case{"C:\\dir\\LPT9.log", false}, Case{"C:\\dir\\PRN.", false},
                        Case{"C:\\dir\\CONOUT$", false}, Case{"C:\\nul\\x.txt", false},
                        Case{"\\\\.\\PhysicalDrive0", false}, Case{"\\\\?\\C:\\x", false},
                        Case{"\\??\\C:\\x", false}, Case{"//./pipe/x", false}}) {
    EXPECT_EQ(files.FromWirePath(c.wire).has_value(), c.names) << c.wire;
  }
  // The length 6 keeps the embedded NUL: C, :, \, a, NUL, b. A path with a NUL in it is refused.
  EXPECT_FALSE(files.FromWirePath(std::string("C:\\a\0b", 6)).has_value());
}

TEST(Win32FileSystem, PathsTravelInTheSystemsCodePage) {
  Win32FileSystem files;
  const auto local = files.FromWirePath("C:\\dir/x.txt");
  ASSERT_TRUE(local.has_value());
  // FromWirePath leaves a forward slash as it is.
  EXPECT_EQ(local->wstring(), L"C:\\dir/x.txt");
  // ToWirePath turns it into a backslash.
  EXPECT_EQ(files.ToWirePath(*local), "C:\\dir\\x.txt");
  // The expected bytes below hold only in code page 1252, so other code pages skip these checks.
  if (GetACP() == 1252) {
    EXPECT_EQ(files.FromWirePath("C:\\caf\xE9")->wstring(), L"C:\\caf\u00E9");
    // A character the code page lacks comes out as '?', never as a wrong byte.
    EXPECT_EQ(files.ToWirePath(fs::path(L"C:\\\u65E5\u00E9")), "C:\\?\xE9");
  }
}

// DriveList gives four bytes per drive: the letter, ':', a type character and a NUL. For example,
// a fixed drive C gives "C:l\0".
TEST(Win32FileSystem, DrivesAreTheSystemsWithTheirTypes) {
  Win32FileSystem files;
  const std::string drives = files.DriveList();
  ASSERT_FALSE(drives.empty());
  ASSERT_EQ(drives.size() % 4, 0u);
  // The length 4 is needed so the string keeps its final NUL.
  EXPECT_NE(drives.find(std::string("C:l\0", 4)), std::string::npos);
  for (size_t at = 0; at < drives.size(); at += 4) {
    EXPECT_EQ(drives[at + 1], ':');
    EXPECT_EQ(drives[at + 3], '\0');
    const char root[] = {drives[at], ':', '\\', '\0'};
    const UINT type = GetDriveTypeA(root);
    // GetDriveTypeA's answer is mapped the same way: fixed 'l', removable 'f', CD-ROM 'c', remote
    // 'n', anything else '\'.
    const char expected = type == DRIVE_FIXED ? 'l' : type == DRIVE_REMOVABLE ? 'f'
                          : type == DRIVE_CDROM ? 'c' : type == DRIVE_REMOTE ? 'n' : '\\';
    EXPECT_EQ(drives[at + 2], expected) << root;
  }
}

TEST_F(Win32FileSystemTest, StatTimesSpaceAndOpening) {
  const fs::path file = folder_ / "data.bin";
  {
    // The file does not exist yet, so this shows that OpenForWriting creates it. The block closes
    // the handle so the ten bytes reach disk before Stat reads the size.
    FileHandle out = files_.OpenForWriting(file, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::fwrite("0123456789", 1, 10, out.get()), 10u);
  }
  auto info = files_.Stat(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->HoldsData());
  EXPECT_TRUE(info->writable);
  EXPECT_EQ(info->size, 10u);
  const auto folderInfo = files_.Stat(folder_);
  ASSERT_TRUE(folderInfo.has_value());
  EXPECT_TRUE(folderInfo->isDirectory);
  EXPECT_FALSE(folderInfo->HoldsData());
  EXPECT_FALSE(files_.Stat(folder_ / "missing").has_value());

  // Kept contents, then emptied.
  {
    // With false, the existing contents are kept and the handle can also read: the first byte read
    // back is '0'.
    FileHandle again = files_.OpenForWriting(file, false);
    ASSERT_TRUE(again);
    char first = 0;
    EXPECT_EQ(std::fread(&first, 1, 1, again.get()), 1u);
    EXPECT_EQ(first, '0');
  }
  // With true the file is cut to zero length, as the next line checks.
  EXPECT_TRUE(files_.OpenForWriting(file, true));
  EXPECT_EQ(files_.Stat(file)->size, 0u);
  EXPECT_TRUE(files_.OpenForReading(file));
  EXPECT_FALSE(files_.OpenForReading(folder_ / "missing"));
  // A folder cannot be opened as a file for reading.
  EXPECT_FALSE(files_.OpenForReading(folder_));

  // Times to the tick, and a time before 1601 is kept as the earliest one, not ignored.
  const FileTime access = FileTimeFromSeconds(1111111111, 123456700);
  // Negative seconds give a time before the Unix epoch. Together with the nanosecond part above,
  // this checks that times round-trip to the tick.
  const FileTime written = FileTimeFromSeconds(-2000000000);
  ASSERT_TRUE(files_.SetFileTimes(file, access, written));
  info = files_.Stat(file);
  EXPECT_EQ(info->accessTime, access);
  EXPECT_EQ(info->writeTime, written);
  // Stored as early as the file system can keep (Wine's host file system stops at 1901), not
  // left at 2005 as a zero time would.
  ASSERT_TRUE(files_.SetFileTimes(file, FileTimeFromSeconds(-20000000000), written));
  // The exact stored value depends on the file system, so only "earlier than written" is checked.
  EXPECT_LT(files_.Stat(file)->accessTime, written);

  const auto space = files_.FreeSpace(folder_);
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
}

// A device opened for a viewer's file would hand the viewer the console, a printer or a port.
TEST_F(Win32FileSystemTest, DevicesAreNoFiles) {
  // nul.txt is still the NUL device, because an extension does not stop a device name from
  // matching.
  for (const wchar_t* device : {L"NUL", L"CON", L"COM1", L"nul.txt"}) {
    const fs::path path = folder_ / device;
    EXPECT_FALSE(files_.OpenForReading(path)) << path;
    EXPECT_FALSE(files_.OpenForWriting(path, true)) << path;
    const auto info = files_.Stat(path);
    // Stat may answer for a device, but it must never report it as holding data.
    EXPECT_TRUE(!info || !info->HoldsData()) << path;
    EXPECT_FALSE(files_.SetFileTimes(path, FileTime{}, FileTime{})) << path;
  }
  EXPECT_FALSE(files_.OpenForReading(fs::path(L"\\\\.\\NUL")));
  EXPECT_FALSE(files_.OpenForWriting(fs::path(L"\\\\.\\NUL"), false));
  // Nothing was made in the folder on the way.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST(Win32FileSystem, SpecialAndTemporaryFolders) {
  Win32FileSystem files;
  for (SpecialFolder which : {SpecialFolder::Documents, SpecialFolder::Desktop}) {
    const fs::path folder = files.SpecialFolderPath(which);
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute()) << folder;
  }
  // Two calls must give two distinct, empty, existing folders.
  const fs::path a = files.CreatePrivateTempFolder();
  const fs::path b = files.CreatePrivateTempFolder();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(fs::is_empty(a));
  // fs::remove deletes only empty folders, so this works because both are still empty.
  fs::remove(a);
  fs::remove(b);
}

}  // namespace
}  // namespace fernhold::platform
