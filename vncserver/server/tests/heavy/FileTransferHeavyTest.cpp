// Long round trips through a real server: a 200 MB file both ways, plain and compressed, and
// a folder tree with nested and empty folders. They take minutes, so they skip themselves
// unless FERNHOLD_HEAVY=1 is set:  FERNHOLD_HEAVY=1 ctest -L heavy --output-on-failure
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferViewer.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;
using enum FileTransferContent;

// Round-trips a 200 MiB file and a folder tree through the server fixture, checking bytes, header
// text and write times. SetUp skips unless the variable is exactly "1". DownloadTo streams
// received data into a local file and returns true only when the transfer ends with a file-end
// message and nothing failed to inflate. Each test builds its data under root_, sets times through
// fileSystem_, downloads, uploads the result back and compares it with the source.
constexpr uint64_t kBigFile = 200ull << 20;
const platform::FileTime kDate = UtcTime(2005, 3, 30, 14, 9);
// Must show the same moment as kDate: it is appended to wire paths for uploads and expected at the
// end of download headers.
constexpr char kDateText[] = ",03/30/2005 14:09";

// Part random, part repetitive: compression has work to do and something to gain.
void WritePattern(const fs::path& p, uint64_t size, uint32_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint32_t x = seed;
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) {
      // Every fourth byte takes the top byte of this generator, and the rest hold (done + i) /
      // 4096. Byte 5000 of the file is therefore 1, because 5000 / 4096 is 1.
      x = x * 1664525 + 1013904223;
      block[i] = static_cast<char>(i % 4 == 0 ? x >> 24 : (done + i) / 4096);
    }
    // The last block is cut to what remains: a 1.5 MiB size writes one full 1 MiB block, then 0.5
    // MiB.
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  // Sizes are compared first, so files of unequal length fail without reading. The loop then
  // compares 1 MiB blocks, and gcount catches a short final read.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return true;
}

class FileTransferHeavyTest : public FileTransferServerFixture {
 protected:
  void SetUp() override {
    const char* heavy = std::getenv("FERNHOLD_HEAVY");
    // Skipping before the base SetUp means no server starts when the heavy tests are disabled.
    if (!heavy || std::string(heavy) != "1") GTEST_SKIP() << "set FERNHOLD_HEAVY=1 to run";
    FileTransferServerFixture::SetUp();
  }
  bool DownloadTo(const fs::path& source, const fs::path& target, bool compressed,
                  DownloadResult* out = nullptr, const std::function<void()>& afterAccept = {}) {
    std::ofstream file(target, std::ios::binary);
    const auto result = Download(
        *viewer_, Wire(source), compressed,
        [&](std::string_view d) { file.write(d.data(), static_cast<std::streamsize>(d.size())); },
        afterAccept);
    // Closing flushes the written data before callers compare the file.
    file.close();
    if (!result) {
      ADD_FAILURE() << viewer_->LastError();
      return false;
    }
    if (out) *out = *result;
    return result->end.Content() == ftcFileEnd && !result->inflateFailed;
  }
};

TEST_F(FileTransferHeavyTest, BigFileRoundTripsBothWaysPlainAndCompressed) {
  WritePattern(root_ / "big.bin", kBigFile, 1);
  fileSystem_.SetFileTimes(root_ / "big.bin", kDate, kDate);
  auto session = events_.Session(0);
  ASSERT_TRUE(session);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const fs::path down = root_ / "down.bin";
    DownloadResult result;
    // Updates wait while the file moves and come afterwards.
    ASSERT_TRUE(DownloadTo(root_ / "big.bin", down, compressed, &result, [&] {
      // The request and the queued 64x64 rect arrive after the server has accepted the download.
      // They must not interleave with the chunks, which updatesDuring checks.
      ASSERT_TRUE(viewer_->SendUpdateRequest(false));
      TVNCRectItems rects;
      rects.Add({0, 0, 64, 64});
      session->QueueRects(rects, false);
    }));
    EXPECT_EQ(result.header.data, Wire(root_ / "big.bin") + kDateText);
    // An exact quotient, so the test expects the size to be a whole number of chunks with no
    // partial chunk.
    EXPECT_EQ(result.chunks, static_cast<int>(kBigFile / kChunkSize));
    EXPECT_EQ(result.updatesDuring, 0);
    EXPECT_TRUE(viewer_->ReadUpdate()) << viewer_->LastError();
    EXPECT_TRUE(SameFiles(root_ / "big.bin", down));

    const fs::path up = root_ / "up.bin";
    const auto reply = Upload(*viewer_, Wire(up) + kDateText, down, compressed);
    ASSERT_TRUE(reply) << viewer_->LastError();
    // Upload is expected to answer with a zero size.
    EXPECT_EQ(reply->size, 0u);
    EXPECT_TRUE(SameFiles(root_ / "big.bin", up));
    EXPECT_EQ(WriteTime(up), kDate);
    fs::remove(down);
    fs::remove(up);
  }
}

TEST_F(FileTransferHeavyTest, FolderTreeRoundTripsWithNestedAndEmptyFolders) {
  const fs::path tree = root_ / "Tree";
  uint32_t seed = 10;
  for (const char* folder : {"a/b/c/d", "a/x", "empty", "a/b/empty too", "z/y"}) {
    fs::create_directories(tree / folder);
  }
  for (const char* file : {"top.bin", "a/one.bin", "a/b/c/d/deep.bin", "z/y/last.bin"}) {
    // Sizes are (seed % 3 + 1) MiB, so seeds 10 to 13 give 2, 3, 1 and 2 MiB. Their dates are
    // kDate plus 10 to 13 minutes.
    WritePattern(tree / file, (seed % 3 + 1) << 20, seed);
    const platform::FileTime date = kDate + std::chrono::minutes(seed);
    fileSystem_.SetFileTimes(tree / file, date, date);
    ++seed;
  }
  ASSERT_TRUE(DownloadTo(tree, root_ / "got.zip", true));
  ASSERT_TRUE(ExtractFolderArchive(root_ / "got.zip", root_ / "copy", fileSystem_));
  fs::create_directory(root_ / "in");
  const auto reply = Upload(*viewer_, Wire(root_ / "in" / "!DOZADUR-Tree.zip") + kDateText,
                            root_ / "got.zip", true);
  ASSERT_TRUE(reply) << viewer_->LastError();
  EXPECT_EQ(reply->size, 0u);
  // Under this name the uploaded archive is not kept as a file. Its contents are expected to
  // appear as the folder in/Tree.
  EXPECT_FALSE(fs::exists(root_ / "in" / "!DOZADUR-Tree.zip"));

  for (const fs::path& copy : {root_ / "copy", root_ / "in" / "Tree"}) {
    SCOPED_TRACE(copy.string());
    // FolderTree also covers the empty folders, which hold no file for the byte checks below.
    EXPECT_EQ(FolderTree(copy), FolderTree(tree));
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const fs::path other = copy / e.path().lexically_relative(tree);
      EXPECT_TRUE(SameFiles(e.path(), other)) << other;
      // Archives keep times to two seconds.
      EXPECT_LE(abs(WriteTime(other) - WriteTime(e.path())), std::chrono::seconds(2));
    }
  }
}

}  // namespace
}  // namespace fernhold::test
