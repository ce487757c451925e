// File transfer through a real server and session over loopback, from the viewer's side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferViewer.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;
using enum FileTransferContent;
using std::chrono::seconds;

// Deterministic test data from a linear congruential sequence. Every fifth byte is the top byte of
// the state and the others are i / 97 truncated to a char, which gives long runs that compress but
// are not trivial.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525 + 1013904223;
    s[i] = static_cast<char>(i % 5 == 0 ? x >> 24 : i / 97);
  }
  return s;
}

class FileTransferServerTest : public FileTransferServerFixture {
 protected:
  // Sends one file transfer message and reads back exactly one reply; an empty optional means the
  // reply could not be read.
  std::optional<Reply> Request(FileTransferContent content, uint16_t parameter, uint32_t size,
                               std::string_view data = {}) {
    EXPECT_TRUE(SendFileTransfer(*viewer_, content, parameter, size, data));
    return ReadFileTransfer(*viewer_);
  }
};

TEST_F(FileTransferServerTest, AccessListingDrivesAndCommands) {
  // An abort with nothing running is answered as the access query; size 1 in the reply means
  // access is granted.
  auto r = Request(ftcAbort, 0, 0);
  ASSERT_TRUE(r) << viewer_->LastError();
  EXPECT_EQ(r->Content(), ftcAccessReply);
  EXPECT_EQ(r->size, 1u);

  fs::create_directory(root_ / "sub");
  WriteFile(root_ / "a.txt", "abc");
  // Parameter 1 lists the folder named in the data, with a trailing backslash.
  ASSERT_TRUE(SendFileTransfer(*viewer_, ftcListRequest, 1, 0, Wire(root_) + "\\"));
  std::vector<std::string> names;
  // The first reply echoes the folder and parameter 0 marks the end. Each record between them has
  // a 44-byte fixed part, then a NUL-terminated name, so its length is 46 plus the name's length.
  for (;;) {
    r = ReadFileTransfer(*viewer_);
    ASSERT_TRUE(r) << viewer_->LastError();
    if (r->parameter == 0) break;
    if (names.empty() && r->data == Wire(root_) + "\\") {
      names.push_back("<folder>");
      continue;
    }
    const std::string name(r->data.c_str() + 44);
    EXPECT_EQ(r->length, 46 + name.size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"<folder>", "..", "a.txt", "sub"}));

  // Parameter 2 asks for the drive list, which has no path data.
  r = Request(ftcListRequest, 2, 0);
  ASSERT_TRUE(r);
  // The system's drives (Linux: the one C:; Wine adds its Z: for /).
  EXPECT_EQ(r->data, fileSystem_.DriveList());
  EXPECT_TRUE(r->data.starts_with(std::string("C:l\0", 4))) << r->data;

  // Command 5 renames: the two wire paths are joined by '*'. The reply comes with parameter 7 and
  // size 0 for success.
  r = Request(ftcCommand, 5, 0, Wire(root_ / "a.txt") + "*" + Wire(root_ / "b.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parameter, 7);
  EXPECT_EQ(r->size, 0u);
  EXPECT_EQ(ReadFile(root_ / "b.txt"), "abc");
}

// Each pass downloads the 300000-byte file, plain and then compressed, then uploads the received
// bytes under a new name with the date the download announced. The upload must match the source in
// content and write time.
TEST_F(FileTransferServerTest, FilesRoundTripBothWaysPlainAndCompressed) {
  const std::string content = Pattern(300000, 11);
  WriteFile(root_ / "src.bin", content);
  const platform::FileTime t = UtcTime(2005, 3, 30, 14, 9);
  fileSystem_.SetFileTimes(root_ / "src.bin", t, t);
  for (bool compressed : {false, true}) {
    std::string got;
    const auto result = Download(*viewer_, Wire(root_ / "src.bin"), compressed,
                                 [&](std::string_view d) { got += d; });
    ASSERT_TRUE(result) << viewer_->LastError();
    EXPECT_EQ(result->header.size, content.size());
    // The header data is the wire path, a comma and the file's date as MM/DD/YYYY hh:mm.
    EXPECT_EQ(result->header.data, Wire(root_ / "src.bin") + ",03/30/2005 14:09");
    EXPECT_EQ(result->end.Content(), ftcFileEnd);
    EXPECT_EQ(result->chunks, 37);  // 300000 / 8192, rounded up
    EXPECT_FALSE(result->inflateFailed);
    EXPECT_EQ(got, content);

    // Back up under another name, with the date the download announced.
    const fs::path back = root_ / (compressed ? "up-z.bin" : "up.bin");
    WriteFile(root_ / "copy", got);
    const auto reply =
        Upload(*viewer_, Wire(back) + ",03/30/2005 14:09", root_ / "copy", compressed);
    ASSERT_TRUE(reply) << viewer_->LastError();
    EXPECT_EQ(reply->size, 0u);
    EXPECT_EQ(ReadFile(back), content);
    EXPECT_EQ(WriteTime(back), t);
  }
}

// A folder download arrives as a zip whose announced name carries the marker prefix. Extracting it
// gives back the same tree, empty folders included. Uploading that zip under a marker name unpacks
// it beside itself into a folder named Tree and removes the archive.
TEST_F(FileTransferServerTest, FolderTreeRoundTripsAsArchives) {
  const fs::path tree = root_ / "Tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "a" / "empty too");
  WriteFile(tree / "top.txt", Pattern(20000, 1));
  WriteFile(tree / "a" / "b" / "c" / "deep.bin", Pattern(50000, 2));
  const platform::FileTime t = UtcTime(2005, 3, 30, 14, 9);
  fileSystem_.SetFileTimes(tree / "a" / "b" / "c" / "deep.bin", t, t);

  std::ofstream zip(root_ / "got.zip", std::ios::binary);
  const auto result = Download(*viewer_, Wire(tree), true, [&](std::string_view d) {
    zip.write(d.data(), static_cast<std::streamsize>(d.size()));
  });
  zip.close();
  ASSERT_TRUE(result) << viewer_->LastError();
  ASSERT_EQ(result->end.Content(), ftcFileEnd);
  // The announced name is the part of the header data before the comma.
  const std::string announced = result->header.data.substr(0, result->header.data.find(','));
  EXPECT_TRUE(announced.ends_with("\\!DOZADUR-Tree.zip")) << announced;
  // The server's temporary archive is gone once the end is sent.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(*fileSystem_.FromWirePath(announced)); }));

  ASSERT_TRUE(ExtractFolderArchive(root_ / "got.zip", root_ / "copy", fileSystem_));
  EXPECT_EQ(FolderTree(root_ / "copy"), FolderTree(tree));
  EXPECT_EQ(ReadFile(root_ / "copy" / "a" / "b" / "c" / "deep.bin"), Pattern(50000, 2));
  // Zip keeps times to two seconds.
  EXPECT_LE(abs(WriteTime(root_ / "copy" / "a" / "b" / "c" / "deep.bin") - t), seconds(2));

  fs::create_directory(root_ / "in");
  const fs::path archive = root_ / "in" / "!DOZADUR-Tree.zip";
  const auto reply =
      Upload(*viewer_, Wire(archive) + ",03/30/2005 14:09", root_ / "got.zip", false);
  ASSERT_TRUE(reply) << viewer_->LastError();
  EXPECT_EQ(reply->size, 0u);
  // The uploaded archive is gone and its content sits in the folder named after the part following
  // the marker.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(FolderTree(root_ / "in" / "Tree"), FolderTree(tree));
  EXPECT_EQ(ReadFile(root_ / "in" / "Tree" / "top.txt"), Pattern(20000, 1));
  EXPECT_LE(abs(WriteTime(root_ / "in" / "Tree" / "a" / "b" / "c" / "deep.bin") - t), seconds(2));
}

TEST_F(FileTransferServerTest, UpdatesPauseDuringADownloadAndResumeAfterIt) {
  // 20 << 20 is 20971520 bytes, enough that the download is still going when the update request
  // and the screen change arrive.
  WriteFile(root_ / "big.bin", Pattern(20 << 20, 5));
  auto session = events_.Session(0);
  ASSERT_TRUE(session);
  uint64_t received = 0;
  // The viewer asks for an update and the screen changes while the download runs; the
  // viewer reads nothing until both are on their way, so the download is still going.
  const auto result = Download(
      *viewer_, Wire(root_ / "big.bin"), false, [&](std::string_view d) { received += d.size(); },
      [&] {
        ASSERT_TRUE(viewer_->SendUpdateRequest(false));
        TVNCRectItems rects;
        rects.Add({0, 0, 64, 64});
        session->QueueRects(rects, false);
      });
  ASSERT_TRUE(result) << viewer_->LastError();
  EXPECT_EQ(result->end.Content(), ftcFileEnd);
  EXPECT_EQ(received, uint64_t{20} << 20);
  // No framebuffer update came between the download's header and its end.
  EXPECT_EQ(result->updatesDuring, 0);
  // The request made during the download is answered after it.
  EXPECT_TRUE(viewer_->ReadUpdate()) << viewer_->LastError();
}

TEST_F(FileTransferServerTest, ViewerLeavingDuringAFolderDownloadLeavesNoArchive) {
  fs::create_directories(root_ / "F");
  WriteFile(root_ / "F" / "big.bin", Pattern(4 << 20, 3));
  // Requesting a folder makes the server build an archive in a temporary folder before it answers
  // with the header.
  ASSERT_TRUE(SendFileTransfer(*viewer_, ftcDownloadRequest, 0, 0, Wire(root_ / "F")));
  const auto header = ReadFileTransfer(*viewer_);
  ASSERT_TRUE(header);
  const auto archive = fileSystem_.FromWirePath(header->data.substr(0, header->data.find(',')));
  ASSERT_TRUE(archive && fs::exists(*archive));
  // Answering the header with size 0 accepts it and starts the chunks.
  ASSERT_TRUE(SendFileTransfer(*viewer_, ftcDownloadHeader, 0, 0));
  ASSERT_TRUE(ReadFileTransfer(*viewer_));  // the first chunk
  viewer_->Close();
  EXPECT_TRUE(Eventually([&] { return ClientCount() == 0; }));
  // After the session ends, the archive's whole temporary folder is removed, not just the archive.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(archive->parent_path()); }));
}

// With FileTransfer off, the access query and a download are both answered with
// kFileTransferFailed in the size field. The download reply still echoes the path it refused.
TEST_F(FileTransferServerTest, SwitchedOffServerRefuses) {
  server_->FileTransfer = false;
  WriteFile(root_ / "a.txt", "abc");
  auto r = Request(ftcAbort, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, kFileTransferFailed);
  r = Request(ftcDownloadRequest, 0, 0, Wire(root_ / "a.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, kFileTransferFailed);
  EXPECT_EQ(r->data, Wire(root_ / "a.txt"));
}

}  // namespace
}  // namespace fernhold::test
