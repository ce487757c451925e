// The wire forms of file transfer: code page, paths, dates, listing records, chunk streams.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/FileTransferWire.h"
#include "vncserver/base/Win1252.h"
#include "vncserver/server/tests/FileTransferTestHost.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;

// Byte 0 is left out, so bytes 1 to 255 go in once each; for the UTF-8 round trip to give back the
// same string, each of them must map to its own character, and FitsWin1252 must accept all of
// them.
TEST(Win1252Test, EveryByteSurvivesARoundTripThroughUtf8) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string utf8 = Win1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_TRUE(FitsWin1252(utf8));
  EXPECT_EQ(Utf8ToWin1252(utf8), all);
}

TEST(Win1252Test, KnownCharactersAndWhatTheCodePageLacks) {
  EXPECT_EQ(Win1252ToUtf8("\x80"), "\u20AC");  // euro sign
  EXPECT_EQ(Win1252ToUtf8("caf\xE9"), "caf\u00E9");
  EXPECT_EQ(Win1252ToUtf8("\x9F"), "\u0178");
  EXPECT_EQ(Utf8ToWin1252("\u20AC 5"), "\x80 5");
  EXPECT_EQ(Utf8ToWin1252("\u65E5\u672C.txt"), "??.txt");
  EXPECT_FALSE(FitsWin1252("\u65E5"));
  // Bytes that are not UTF-8 (a lone continuation, an overlong form, a cut sequence).
  EXPECT_EQ(Utf8ToWin1252("a\x80"
                          "b"),
            "a?b");
  EXPECT_EQ(Utf8ToWin1252("\xC0\xAF"), "??");
  // The cut three-byte sequence E2 82 loses both of its bytes, one "?" each, after the plain "x".
  EXPECT_EQ(Utf8ToWin1252("x\xE2\x82"), "x??");
  EXPECT_FALSE(IsValidUtf8("caf\xE9"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
}

// The expected mapping of one wire path; local is empty when WireToLocalPath must refuse the path.
struct PathCase {
  std::string wire;
  std::optional<std::string> local;
};

// The default mapping, for systems without drives; Windows has its own (Win32FileSystemTest).
#ifndef _WIN32
TEST(WirePathTest, DriveCIsTheRootAndOnlyAbsolutePathsCount) {
  const std::vector<PathCase> cases = {
      {"C:\\home\\x", "/home/x"},
      {"c:\\home\\x\\", "/home/x/"},
      {"C:\\", "/"},
      {"C:/", "/"},
      {"C:\\a/b\\c", "/a/b/c"},
      {"C:\\caf\xE9", "/caf\u00E9"},
      {"D:\\x", std::nullopt},
      {"z:", std::nullopt},
      // Anything not absolute would be found from the server's working folder.
      {"..\\..\\tmp\\adv\\escaped", std::nullopt},
      {"rel\\x", std::nullopt},
      {"\\root", std::nullopt},
      {"C:", std::nullopt},
      {"C:rel", std::nullopt},
      {"", std::nullopt},
  };
  // Presence is checked with ASSERT first, so *c.local is only dereferenced when both sides hold a
  // value.
  for (const auto& c : cases) {
    const auto local = WireToLocalPath(c.wire);
    ASSERT_EQ(local.has_value(), c.local.has_value()) << c.wire;
    if (local) {
      EXPECT_EQ(local->string(), *c.local) << c.wire;
    }
  }
  EXPECT_EQ(LocalToWirePath("/home/x"), "C:\\home\\x");
  EXPECT_EQ(LocalToWirePath("/"), "C:\\");
  // Going back, a character that Win1252 cannot hold becomes "?", and a relative path gets no
  // drive, only its separators swapped.
  EXPECT_EQ(LocalToWirePath("/caf\u00E9/\u65E5"), "C:\\caf\xE9\\?");
  EXPECT_EQ(LocalToWirePath("a/b"), "a\\b");
}
#endif

// Seconds are dropped, not rounded, so 14:09:59 prints as 14:09. A default FileTime prints as the
// start of 1970, and times before it print too.
TEST(DateTextTest, FormatsUtcToTheMinute) {
  EXPECT_EQ(FormatDateText(UtcTime(2005, 3, 7, 14, 9, 59)), "03/07/2005 14:09");
  EXPECT_EQ(FormatDateText(UtcTime(1969, 12, 31, 23, 59, 30)), "12/31/1969 23:59");
  EXPECT_EQ(FormatDateText(platform::FileTime{}), "01/01/1970 00:00");
}

TEST(DateTextTest, ParsesFieldsByPositionAndRefusesImpossibleDates) {
  EXPECT_EQ(ParseDateText("03/07/2005 14:09"), UtcTime(2005, 3, 7, 14, 9));
  EXPECT_EQ(ParseDateText("12/31/2099 23:59"), UtcTime(2099, 12, 31, 23, 59));
  // A time that is no number counts 0.
  EXPECT_EQ(ParseDateText("03/07/2005"), UtcTime(2005, 3, 7, 0, 0));
  EXPECT_EQ(ParseDateText("03/07/2005 xx:09"), UtcTime(2005, 3, 7, 0, 9));
  // Each refused text breaks one rule: month 13, 30 February, hour 24, minute 60, letters in the
  // month, and a year before 1601.
  for (const char* bad : {"", "13/07/2005 14:09", "02/30/2005 10:00", "03/07/2005 24:00",
                          "03/07/2005 10:60", "ab/07/2005 14:09", "03/07/1600 10:00"}) {
    EXPECT_EQ(ParseDateText(bad), std::nullopt) << bad;
  }
}

// Each FarDates text must parse to its time and print back exactly, so both directions cover every
// year from 1601 to 9999.
TEST(DateTextTest, EveryFourDigitYearFromTheFirstFileTimeOnWithoutOverflow) {
  for (const DatedText& c : FarDates()) {
    EXPECT_EQ(ParseDateText(c.text), c.time) << c.text;
    EXPECT_EQ(FormatDateText(c.time), c.text);
  }
  // Times the text cannot hold take its nearest minute, never a wrapped one.
  using Ticks = platform::FileTicks;
  // A year-10000 time and the largest tick count land on the same last minute; the next pair does
  // the same at the lower end.
  EXPECT_EQ(FormatDateText(UtcTime(10000, 1, 1, 0, 0)), "12/31/9999 23:59");
  EXPECT_EQ(FormatDateText(platform::FileTime(Ticks::max())), "12/31/9999 23:59");
  EXPECT_EQ(FormatDateText(UtcTime(1600, 12, 31, 23, 59)), "01/01/1601 00:00");
  EXPECT_EQ(FormatDateText(platform::FileTime(Ticks::min())), "01/01/1601 00:00");
}

// The record is 46 bytes plus the 4-byte name, 50 in all. It holds the attribute word at 0, the
// creation, access and write times as 8-byte little-endian values at 4, 12 and 20, the size's high
// and low words at 28 and 32, the reserved word at 36, zero at 40, and the name at 44 followed by
// two zero bytes.
TEST(FindDataRecordTest, LayoutAndAttributes) {
  platform::FolderEntry entry;
  entry.name = "caf\xE9";
  entry.attributes = 0x21;
  // A size of 2·2^32 + 7 makes the high word read 2 and the low word read 7, which shows the
  // halves are split and stored high first.
  entry.size = (uint64_t{2} << 32) | 7;
  entry.creationTime = platform::FileTime{};
  // One tick after the zero time, so the access field must be exactly one more than the creation
  // field.
  entry.accessTime = platform::FileTime{platform::FileTicks(1)};
  entry.writeTime = UtcTime(2005, 3, 7, 14, 9);
  entry.reserved0 = 0xA000000C;
  const auto r = FindDataRecord(entry);
  ASSERT_EQ(r.size(), 46u + 4);
  EXPECT_EQ(ReadLE32(&r[0]), 0x21u);
  // Rebuilds a 64-bit time from two little-endian words, low word first.
  auto fileTime = [&](size_t at) {
    return ReadLE32(&r[at]) | (uint64_t{ReadLE32(&r[at + 4])} << 32);
  };
  EXPECT_EQ(fileTime(4), 116444736000000000u);  // 1970 in ticks since 1601
  EXPECT_EQ(fileTime(12), 116444736000000001u);
  EXPECT_EQ(fileTime(20),
            static_cast<uint64_t>(entry.writeTime.time_since_epoch().count() + 116444736000000000));
  EXPECT_EQ(ReadLE32(&r[28]), 2u);
  EXPECT_EQ(ReadLE32(&r[32]), 7u);
  EXPECT_EQ(ReadLE32(&r[36]), 0xA000000Cu);
  EXPECT_EQ(ReadLE32(&r[40]), 0u);
  EXPECT_EQ(std::string(r.begin() + 44, r.begin() + 48), "caf\xE9");
  EXPECT_EQ(r[48], 0);
  EXPECT_EQ(r[49], 0);

  // Times beyond a Windows file time's range give its nearest end.
  platform::FolderEntry far;
  far.name = "far";
  far.creationTime = platform::FileTime(platform::FileTicks::min());
  far.writeTime = platform::FileTime(platform::FileTicks::max());
  const auto farRecord = FindDataRecord(far);
  EXPECT_EQ(ReadLE32(&farRecord[4]) | (uint64_t{ReadLE32(&farRecord[8])} << 32), 0u);
  EXPECT_EQ(ReadLE32(&farRecord[20]) | (uint64_t{ReadLE32(&farRecord[24])} << 32),
            uint64_t{INT64_MAX});
}

// For a file without stored attributes, the value is built from the folder, writable and hidden
// flags. The last case shows the flags combine: 0x10, 0x01 and 0x02 give 0x13. 0x80 appears only
// when no other bit applies.
TEST(FindDataRecordTest, AttributesOfFilesWithoutWindowsAttributes) {
  struct Case {
    bool folder, writable, hidden;
    uint32_t attributes;
  };
  for (const Case& c : {Case{false, true, false, 0x80}, Case{true, true, false, 0x10},
                        Case{false, false, false, 0x01}, Case{false, true, true, 0x02},
                        Case{true, false, true, 0x13}}) {
    platform::FileInfo i;
    i.isDirectory = c.folder;
    i.isRegular = !c.folder;
    i.writable = c.writable;
    EXPECT_EQ(platform::SynthesizedAttributes(i, c.hidden), c.attributes);
  }
}

// The fixed seed 7 makes the noise the same on every run; random bytes barely compress, so that
// case checks a stream about as long as its input.
TEST(ChunkStreamTest, RoundTripsAndRefusesAnythingButOneWholeStream) {
  std::mt19937 random(7);
  std::vector<uint8_t> noise(8192);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  // The default limit of 1 MiB equals the largest input below, so that case must fit with no byte
  // to spare.
  auto inflate = [](const std::vector<uint8_t>& packed, size_t maxSize = 1 << 20) {
    std::vector<uint8_t> out;
    const InflateResult result = DecompressBuffer(packed, maxSize, out);
    return result == InflateResult::ok ? std::optional(out) : std::nullopt;
  };
  // Zeros inflate to many times the input: the output must grow repeatedly.
  for (const auto& data : {std::vector<uint8_t>{}, std::vector<uint8_t>{42}, noise,
                           std::vector<uint8_t>(8192, 0), std::vector<uint8_t>(1 << 20, 0)}) {
    const auto packed = CompressBuffer(data);
    ASSERT_TRUE(packed);
    EXPECT_EQ(inflate(*packed), data) << data.size();
  }
  const auto packed = *CompressBuffer(noise);
  // A stream missing its last byte, one byte after the end, 100 bytes of 0x55 and an empty buffer
  // are all refused: ok comes only for one complete stream with nothing after it.
  EXPECT_EQ(inflate(std::vector<uint8_t>(packed.begin(), packed.end() - 1)), std::nullopt);
  auto trailing = packed;
  trailing.push_back(0);
  EXPECT_EQ(inflate(trailing), std::nullopt);
  EXPECT_EQ(inflate(std::vector<uint8_t>(100, 0x55)), std::nullopt);
  EXPECT_EQ(inflate({}), std::nullopt);
}

// On tooLarge the output holds exactly maxSize bytes. The bomb stops at 8192 although it packs 64
// MiB, and 8192 sevens fit a limit of 8192 but not one of 8191 or 0.
TEST(ChunkStreamTest, InflatingStopsAtItsLimit) {
  // 64 MiB of zeros pack into some 64 KB: the limit, not the stream, bounds the output.
  const auto bomb = *CompressBuffer(std::vector<uint8_t>(64 << 20, 0));
  const auto exact = *CompressBuffer(std::vector<uint8_t>(8192, 7));
  // Case holds references to bomb and exact, which outlive the loop.
  struct Case {
    const std::vector<uint8_t>& packed;
    size_t maxSize;
    InflateResult result;
    size_t held;
  };
  for (const Case& c : {Case{bomb, 8192, InflateResult::tooLarge, 8192},
                        Case{exact, 8192, InflateResult::ok, 8192},
                        Case{exact, 8191, InflateResult::tooLarge, 8191},
                        Case{exact, 0, InflateResult::tooLarge, 0}}) {
    std::vector<uint8_t> out;
    EXPECT_EQ(DecompressBuffer(c.packed, c.maxSize, out), c.result) << c.maxSize;
    EXPECT_EQ(out.size(), c.held) << c.maxSize;
  }
}

}  // namespace
}  // namespace fernhold::test
