// File transfer of one session, byte by byte, over an in-memory session: listings, commands,
// downloads turn by turn, uploads, folder archives, refusals, limits and the stream staying in
// step.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/recording/RecordingFileSystem.h"
#include "vncserver/server/FileTransfer.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferTestHost.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;
using enum FileTransferContent;

// Every seventh byte is the low byte of a seeded Mersenne Twister draw and the others are i / 64,
// so a given seed always gives the same bytes.
std::string Pattern(size_t n, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  // Compressible but not trivial: runs of random bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 7 == 0 ? random() : i / 64);
  return s;
}

// The buffer is one byte larger than expected. Output one byte too long then shows as a size
// mismatch, and anything longer makes uncompress fail the Z_OK check.
std::string Inflate(const std::string& data, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf length = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  out.resize(length);
  return out;
}

// Sizes the buffer with compressBound and shrinks it to what compress2 wrote; the return code is
// not checked.
std::string Compress(const std::string& data) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION);
  out.resize(length);
  return out;
}

// Reads a 64-bit value stored as two little-endian 32-bit halves, low half first, as listing
// records hold file times.
uint64_t RecordFileTime(const std::string& record, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(record.data()) + at;
  return ReadLE32(p) | (uint64_t{ReadLE32(p + 4)} << 32);
}

// Makes folder the working folder for the life of the object.
class ScopedWorkingFolder {
 public:
  // Records the current folder before changing it, so the destructor can put it back even if the
  // test fails.
  explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedWorkingFolder() { fs::current_path(old_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path old_;
};

// Upload offers carry the high 32 bits of the size as four bytes after the name, written
// big-endian here. All offers in these tests are under 4 GiB, so the bytes are zero.
std::vector<uint8_t> High(uint64_t size) {
  std::vector<uint8_t> b(4);
  WriteBE32(b.data(), static_cast<uint32_t>(size >> 32));
  return b;
}

class FileTransferTest : public ::testing::Test {
 protected:
  FileTransferTest() {
    // A random suffix keeps the folders of separate runs apart.
    root_ =
        fs::temp_directory_path() / ("fernhold-ft-test-" + std::to_string(std::random_device()()));
    fs::create_directories(root_);
    Make(false);
  }
  ~FileTransferTest() override {
    // The transfer goes before the folder is removed, so temporary archives it still owns are
    // deleted by it first. The error_code overload keeps a failed removal from throwing in the
    // destructor.
    transfer_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Make(bool dsm) {
    // The old transfer is destroyed before the host it was built on is replaced. Make also gives
    // each case of a looped test a fresh transfer and host.
    transfer_.reset();
    host_ = std::make_unique<FileTransferTestHost>(dsm);
    transfer_ = std::make_unique<TFileTransfer>(*host_, *files_);
  }
  // One request: its data items go on the wire, then the record is handled. The length field
  // is the first item's length unless given.
  std::vector<Reply> Send(FileTransferContent content, uint16_t parameter, uint32_t size,
                          std::vector<std::string> items = {},
                          std::optional<uint32_t> length = std::nullopt) {
    // Items are queued on the host before the record is handled, because HandleFileTransfer reads
    // them during the call. With no explicit length, the first item's size is used; for {"a*b"}
    // the length is 3.
    for (const auto& item : items) host_->Push(item);
    const uint32_t l = length          ? *length
                       : items.empty() ? 0
                                       : static_cast<uint32_t>(items[0].size());
    transfer_->HandleFileTransfer(Record(content, parameter, size, l).data());
    return Replies();
  }
  // The parser needs to know whether a stream plugin is active, since that changes how each reply
  // is split into units.
  std::vector<Reply> Replies() { return ParseReplies(host_->TakeMessages(), host_->DSMActive()); }
  // One pump turn, as the update sender makes it while Sending is set.
  std::vector<Reply> Turn() {
    transfer_->SendFileChunk();
    return Replies();
  }
  // Pumps until the download ends; the chunks' data, decompressed when compressed.
  std::string PumpAll(Reply* last = nullptr) {
    std::string data;
    for (int turn = 0; turn < 1000000; ++turn) {
      for (const Reply& r : Turn()) {
        if (r.Content() != ftcFileChunk) {
          if (last) *last = r;
          return data;
        }
        data += r.size == 1 ? Inflate(r.data, kChunkSize) : r.data;
      }
    }
    ADD_FAILURE() << "the download never ended";
    return data;
  }
  // Asks for the access answer: a reply shows the stream is still read in step.
  bool InStep() {
    // With no download running, an abort is answered as the access query. One access reply with no
    // bytes left unread proves the earlier request consumed exactly its own data.
    const auto replies = Send(ftcAbort, 0, 0);
    return replies.size() == 1 && replies[0].Content() == ftcAccessReply &&
           host_->UnreadBytes() == 0;
  }
  static std::string Wire(const fs::path& p) { return LocalToWirePath(p); }
  static void WriteFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads times through fs_, whichever file system the transfer was given.
  platform::FileTime WriteTime(const fs::path& p) { return fs_.Stat(p)->writeTime; }

  fs::path root_;
  platform::RecordingFileSystem fs_;
  // A pointer so that a derived fixture can point the transfer at another file system before
  // calling Make again.
  platform::FileSystem* files_ = &fs_;  // what the transfer works on
  std::unique_ptr<FileTransferTestHost> host_;
  std::unique_ptr<TFileTransfer> transfer_;
};

// ---------------------------------------------------------------- listings

TEST_F(FileTransferTest, FolderListingHasDotDotButNeverDotAndRecordsOf46PlusName) {
  // The expected listing is six replies: the folder echo, "..", ".hidden", "a.txt", "sub", and the
  // end marker. "." is never listed.
  fs::create_directory(root_ / "sub");
  WriteFile(root_ / "a.txt", "hello");
  WriteFile(root_ / ".hidden", "");
  const platform::FileTime t = UtcTime(2005, 3, 7, 14, 9);
  fs_.SetFileTimes(root_ / "a.txt", t, t);
  const std::string path = Wire(root_) + "\\";

  const auto replies = Send(ftcListRequest, 1, 0, {path});
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].parameter, 1);
  EXPECT_EQ(replies[0].data, path);  // the folder as resolved comes first
  std::vector<std::string> names;
  for (size_t i = 1; i < 5; ++i) {
    const Reply& r = replies[i];
    EXPECT_EQ(r.Content(), ftcListReply);
    EXPECT_EQ(r.parameter, 1);
    // The name starts at offset 44. The record is 46 plus its length and has a NUL right after the
    // name.
    const std::string name(r.data.c_str() + 44);
    EXPECT_EQ(r.length, 46 + name.size()) << name;
    EXPECT_EQ(r.data[44 + name.size()], '\0');
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"..", ".hidden", "a.txt", "sub"}));
  EXPECT_EQ(replies[5].parameter, 0);  // end of listing
  EXPECT_EQ(replies[5].length, 0u);

  auto le32 = [](const std::string& d, size_t at) {
    return ReadLE32(reinterpret_cast<const uint8_t*>(d.data()) + at);
  };
  // Attribute word at offset 0: 0x10 for folders, 0x02 for dot-names, 0x80 for a plain file.
  EXPECT_EQ(le32(replies[1].data, 0), 0x10u);  // ".." is a folder, never hidden
  EXPECT_EQ(le32(replies[2].data, 0), 0x02u);  // dot-names are hidden
  EXPECT_EQ(le32(replies[4].data, 0), 0x10u);
  const std::string& file = replies[3].data;
  EXPECT_EQ(le32(file, 0), 0x80u);  // a plain writable file is "normal"
  // Size is split into a high word at 28 and a low word at 32; "hello" gives 0 and 5.
  EXPECT_EQ(le32(file, 28), 0u);    // size high
  EXPECT_EQ(le32(file, 32), 5u);    // size low
  // Last write time in 100-ns ticks since 1601.
  const uint64_t ticks = uint64_t{le32(file, 20)} | (uint64_t{le32(file, 24)} << 32);
  EXPECT_EQ(ticks, static_cast<uint64_t>(t.time_since_epoch().count() + 116444736000000000));
}

TEST_F(FileTransferTest, SpecialNamesListTheUsersFolders) {
  fs::create_directories(root_ / "Desk top");
  WriteFile(root_ / "Desk top" / "note.txt", "x");
  // The recording file system maps the special folder names to folders under the test root.
  fs_.SetSpecialFolder(platform::SpecialFolder::Desktop, root_ / "Desk top");
  fs_.SetSpecialFolder(platform::SpecialFolder::Documents, root_);

  // Case does not matter and whatever follows the name is dropped.
  auto replies = Send(ftcListRequest, 1, 0, {"DESKTOP\\ignored"});
  // Four replies: the resolved Desktop folder, "..", note.txt and the end marker.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].data, Wire(root_ / "Desk top") + "\\");
  EXPECT_STREQ(replies[2].data.c_str() + 44, "note.txt");

  // A second special name resolves to the root, which is listed first.
  replies = Send(ftcListRequest, 1, 0, {"My Documents"});
  ASSERT_GE(replies.size(), 3u);
  EXPECT_EQ(replies[0].data, Wire(root_) + "\\");
}

TEST_F(FileTransferTest, AFolderThatCannotBeListedGetsOneEmptyReply) {
  // A folder that does not exist and a drive other than C: are each answered with a single empty
  // list reply, with no end marker after it.
  for (const std::string& path : {Wire(root_ / "missing") + "\\", std::string("D:\\")}) {
    const auto replies = Send(ftcListRequest, 1, 0, {path});
    ASSERT_EQ(replies.size(), 1u) << path;
    EXPECT_EQ(replies[0].Content(), ftcListReply);
    EXPECT_EQ(replies[0].parameter, 1);
    EXPECT_EQ(replies[0].length, 0u);
  }
}

TEST_F(FileTransferTest, DriveListIsDriveCAsAFixedDisk) {
  // Parameter 2 is answered with parameter 3 and four bytes: "C:", a type letter and a NUL.
  const auto replies = Send(ftcListRequest, 2, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].parameter, 3);
  EXPECT_EQ(replies[0].length, 4u);
  EXPECT_EQ(replies[0].data, std::string("C:l\0", 4));
}

// ---------------------------------------------------------------- commands

struct CommandCase {
  const char* label;
  uint16_t parameter;
  std::string name;  // "$" stands for the test folder's wire path
  // 4 for folder creation, 7 for delete and rename, as the table below shows.
  uint8_t replyParameter;
  // Size field of the reply: 0 on success, kFileTransferFailed on refusal.
  uint32_t status;
};

class FileCommandTest : public FileTransferTest,
                        public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FileCommandTest, AnswersWithTheStatusAndEchoesTheName) {
  fs::create_directory(root_ / "folder");
  WriteFile(root_ / "a.txt", "a");
  WriteFile(root_ / "b.txt", "b");
  std::string name = GetParam().name;
  // Every '$' is replaced, since a rename name holds two paths.
  for (size_t at; (at = name.find('$')) != std::string::npos;) name.replace(at, 1, Wire(root_));

  const auto replies = Send(ftcCommand, GetParam().parameter, 0, {name});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcCommandReply);
  EXPECT_EQ(replies[0].parameter, GetParam().replyParameter);
  EXPECT_EQ(replies[0].size, GetParam().status);
  // The reply echoes the name exactly as received, including both halves of a rename.
  EXPECT_EQ(replies[0].data, name);
}

// Command 1 creates a folder and refuses one that exists. Command 4 deletes files but refuses
// folders and missing files. Command 5 renames "from*to" and refuses both a missing source and an
// existing target.
INSTANTIATE_TEST_SUITE_P(
    Commands, FileCommandTest,
    ::testing::Values(CommandCase{"CreateFolder", 1, "$\\new", 4, 0},
                      CommandCase{"CreateExistingFolder", 1, "$\\folder", 4, kFileTransferFailed},
                      CommandCase{"DeleteFile", 4, "$\\a.txt", 7, 0},
                      CommandCase{"DeleteMissingFile", 4, "$\\none.txt", 7, kFileTransferFailed},
                      CommandCase{"DeleteFolder", 4, "$\\folder", 7, kFileTransferFailed},
                      CommandCase{"Rename", 5, "$\\a.txt*$\\c.txt", 7, 0},
                      CommandCase{"RenameOntoExisting", 5, "$\\a.txt*$\\b.txt", 7,
                                  kFileTransferFailed},
                      CommandCase{"RenameMissing", 5, "$\\none*$\\c.txt", 7, kFileTransferFailed}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileTransferTest, CommandsChangeTheFileSystem) {
  WriteFile(root_ / "a.txt", "a");
  WriteFile(root_ / "b.txt", "b");
  Send(ftcCommand, 1, 0, {Wire(root_ / "new")});
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  // A rename may move a file into another folder.
  Send(ftcCommand, 5, 0, {Wire(root_ / "a.txt") + "*" + Wire(root_ / "new" / "c.txt")});
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(ReadFile(root_ / "new" / "c.txt"), "a");
  // Renaming onto an existing file replaces nothing.
  Send(ftcCommand, 5, 0, {Wire(root_ / "new" / "c.txt") + "*" + Wire(root_ / "b.txt")});
  EXPECT_EQ(ReadFile(root_ / "b.txt"), "b");
  EXPECT_EQ(ReadFile(root_ / "new" / "c.txt"), "a");
  Send(ftcCommand, 4, 0, {Wire(root_ / "b.txt")});
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
}

TEST_F(FileTransferTest, RenameWithoutStarHasNoReplyAndUnknownCommandsAreSkipped) {
  WriteFile(root_ / "a.txt", "a");
  // A rename without '*' gets no reply and changes nothing, but its name is still read off the
  // stream.
  EXPECT_TRUE(Send(ftcCommand, 5, 0, {Wire(root_ / "a.txt")}).empty());
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(InStep());
  // Parameters 2 and 0x0101 (the padding byte counts) are no commands: the name is skipped.
  for (uint16_t parameter : {uint16_t{2}, uint16_t{0x0101}}) {
    EXPECT_TRUE(Send(ftcCommand, parameter, 0, {Wire(root_ / "x")}).empty());
    EXPECT_TRUE(InStep()) << parameter;
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

// ---------------------------------------------------------------- over-long requests

struct OverLongCase {
  const char* label;
  FileTransferContent content;
  uint16_t parameter;
  uint32_t length;
  // 2 for an upload offer, whose name is followed by four size bytes.
  int items;  // data items on the wire after the record
};

class OverLongTest : public FileTransferTest, public ::testing::WithParamInterface<OverLongCase> {};

TEST_P(OverLongTest, IsSkippedWithoutReplyInBothFramings) {
  // Each pass rebuilds the transfer with or without plugin framing. The over-long data must be
  // skipped exactly in both cases, leaving no bytes unread.
  for (bool dsm : {false, true}) {
    Make(dsm);
    const auto& c = GetParam();
    host_->Push(std::string(c.length, 'x'));
    if (c.items == 2) host_->Push(std::string(4, '\0'));
    transfer_->HandleFileTransfer(Record(c.content, c.parameter, 0, c.length).data());
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(host_->UnreadBytes(), 0u);
    EXPECT_TRUE(InStep()) << (dsm ? "with" : "without") << " a stream plugin";
  }
}

// Lengths that are skipped: 261 for a list path or command name, 325 for a download path or upload
// name, and any chunk when no upload is open.
INSTANTIATE_TEST_SUITE_P(
    Requests, OverLongTest,
    ::testing::Values(OverLongCase{"ListPath261", ftcListRequest, 1, 261, 1},
                      OverLongCase{"CommandName261", ftcCommand, 1, 261, 1},
                      OverLongCase{"DownloadPath325", ftcDownloadRequest, 0, 325, 1},
                      OverLongCase{"UploadName325", ftcUploadOffer, 0, 325, 2},
                      OverLongCase{"ChunkWithoutUpload", ftcFileChunk, 0, 8192, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileTransferTest, IgnoredContentTypesConsumeOnlyTheRecord) {
  // Content types the transfer ignores. No data is queued, so reading any would leave the next
  // InStep out of step.
  for (uint8_t content : {0, 2, 9, 11, 12, 14, 200}) {
    transfer_->HandleFileTransfer(
        Record(static_cast<FileTransferContent>(content), 0, 0, 0).data());
    EXPECT_TRUE(Replies().empty()) << int{content};
  }
  EXPECT_TRUE(InStep());
}

// ---------------------------------------------------------------- downloads

TEST_F(FileTransferTest, PlainDownloadComesIn8192_8192_3616ThenEndsOnTheTurnAfterTheEnd) {
  // 20000 bytes split into 8192, 8192 and 3616.
  const std::string content = Pattern(20000);
  WriteFile(root_ / "a.bin", content);
  const platform::FileTime t = UtcTime(2005, 3, 7, 14, 9);
  fs_.SetFileTimes(root_ / "a.bin", t, t);

  auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a.bin")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcDownloadHeader);
  EXPECT_EQ(replies[0].size, 20000u);
  EXPECT_EQ(replies[0].data, Wire(root_ / "a.bin") + ",03/07/2005 14:09");
  EXPECT_EQ(replies[0].high, (std::vector<uint8_t>{0, 0, 0, 0}));
  // Nothing moves until the viewer answers the header with size 0.
  EXPECT_FALSE(host_->sending);  // nothing moves before the viewer accepts

  EXPECT_TRUE(Send(ftcDownloadHeader, 0, 0).empty());
  EXPECT_TRUE(host_->sending);
  std::string received;
  for (size_t expected : {8192u, 8192u, 3616u}) {
    replies = Turn();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Content(), ftcFileChunk);
    EXPECT_EQ(replies[0].size, 0u);
    EXPECT_EQ(replies[0].length, expected);
    received += replies[0].data;
  }
  // One turn finds the end of the file and sends nothing; only the next turn sends the end record
  // and clears sending.
  EXPECT_TRUE(Turn().empty());  // this turn finds the end
  replies = Turn();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcFileEnd);
  EXPECT_EQ(replies[0].length, 0u);
  EXPECT_FALSE(host_->sending);
  EXPECT_EQ(received, content);
  // Once ended, further turns send nothing.
  EXPECT_TRUE(Turn().empty());
}

TEST_F(FileTransferTest, EmptyFileSendsOnlyTheEnd) {
  // A zero-size file gets the same end sequence with no chunks: an empty turn, then the end.
  WriteFile(root_ / "empty", "");
  ASSERT_EQ(Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "empty")})[0].size, 0u);
  Send(ftcDownloadHeader, 0, 0);
  EXPECT_TRUE(Turn().empty());
  const auto replies = Turn();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcFileEnd);
}

TEST_F(FileTransferTest, CompressedChunksInflateToExactlyTheBytesReadForThem) {
  const std::string content = Pattern(20000);
  WriteFile(root_ / "a.bin", content);
  // Size 1 in the download request asks for compressed chunks.
  Send(ftcDownloadRequest, 0, 1, {Wire(root_ / "a.bin")});
  Send(ftcDownloadHeader, 0, 0);
  std::string received;
  for (size_t expected : {8192u, 8192u, 3616u}) {
    const auto replies = Turn();
    ASSERT_EQ(replies.size(), 1u);
    // A compressed chunk has size 1 and a length below the raw bytes it stands for. It inflates to
    // exactly the bytes read for it: 8192, 8192, then 3616.
    EXPECT_EQ(replies[0].size, 1u);
    EXPECT_LT(replies[0].length, expected);
    const std::string chunk = Inflate(replies[0].data, expected);
    EXPECT_EQ(chunk.size(), expected);
    received += chunk;
  }
  Reply last;
  EXPECT_EQ(PumpAll(&last), "");
  EXPECT_EQ(last.Content(), ftcFileEnd);
  EXPECT_EQ(received, content);
}

TEST_F(FileTransferTest, SizeAbove4GiBSendsItsHighPartLeastSignificantFirst) {
  std::ofstream(root_ / "big").close();
  std::error_code ec;
  // 3 * 2^32 + 5 bytes: low word 5 in the size field, high word 3 in the four extra bytes.
  fs::resize_file(root_ / "big", (uint64_t{3} << 32) + 5, ec);  // sparse
  // Skips where the file system cannot make the file.
  if (ec) GTEST_SKIP() << "no sparse files here";
  const auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "big")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, 5u);
  EXPECT_EQ(replies[0].high, (std::vector<uint8_t>{3, 0, 0, 0}));
  // Answering with kFileTransferFailed declines the download, so nothing is sent.
  Send(ftcDownloadHeader, 0, kFileTransferFailed);
  EXPECT_FALSE(host_->sending);
}

TEST_F(FileTransferTest, RefusedDownloadHeaderStillCarriesTheNameAndFourBytes) {
  // A missing file and a path on another drive are refused the same way.
  for (const std::string& path : {Wire(root_ / "missing.txt"), std::string("D:\\x.txt")}) {
    const auto replies = Send(ftcDownloadRequest, 0, 0, {path});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size, kFileTransferFailed);
    EXPECT_EQ(replies[0].data, path);
    EXPECT_EQ(replies[0].high.size(), 4u);
    // Even refused, the reply has all three units: header, name and four size bytes.
    EXPECT_EQ(replies[0].units.size(), 3u);  // header, name, 4 bytes
  }
  // An answer to no header starts nothing.
  Send(ftcDownloadHeader, 0, 0);
  EXPECT_FALSE(host_->sending);
  EXPECT_TRUE(Turn().empty());
}

TEST_F(FileTransferTest, FolderDownloadSendsATemporaryArchiveRemovedAfterTheEnd) {
  const fs::path photos = root_ / "Data" / "Photos";
  fs::create_directories(photos / "sub" / "deeper");
  fs::create_directories(photos / "empty");
  WriteFile(photos / "a.txt", Pattern(30000, 2));
  WriteFile(photos / "sub" / "deeper" / "b.txt", "bee");

  // The viewer shows folders as "[ name ]".
  auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "Data") + "\\[ Photos ]"});
  ASSERT_EQ(replies.size(), 1u);
  // The archive is built in a fresh temporary folder, named with the marker prefix and the
  // folder's name.
  ASSERT_EQ(fs_.TempFolders().size(), 1u);
  const fs::path temp = fs_.TempFolders()[0];
  const fs::path archive = temp / "!DOZADUR-Photos.zip";
  ASSERT_NE(replies[0].size, kFileTransferFailed);
  EXPECT_EQ(replies[0].size, fs::file_size(archive));
  EXPECT_EQ(replies[0].data.substr(0, replies[0].data.find(',')), Wire(archive));
  // The 17 bytes are the comma plus the 16-character date.
  EXPECT_EQ(replies[0].data.size(), Wire(archive).size() + 17);  // ",MM/DD/YYYY hh:mm"

  Send(ftcDownloadHeader, 0, 0);
  Reply last;
  const std::string zip = PumpAll(&last);
  EXPECT_EQ(last.Content(), ftcFileEnd);
  // The archive is removed once its end has been sent.
  EXPECT_FALSE(fs::exists(archive));

  WriteFile(root_ / "got.zip", zip);
  ASSERT_TRUE(ExtractFolderArchive(root_ / "got.zip", root_ / "out", fs_));
  EXPECT_EQ(ReadFile(root_ / "out" / "a.txt"), Pattern(30000, 2));
  EXPECT_EQ(ReadFile(root_ / "out" / "sub" / "deeper" / "b.txt"), "bee");
  // Empty folders are kept in the archive.
  EXPECT_TRUE(fs::is_directory(root_ / "out" / "empty"));

  transfer_.reset();
  // Destroying the transfer removes its temporary folder as well.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileTransferTest, RefusedOrAbandonedFolderArchivesAreRemoved) {
  fs::create_directories(root_ / "F");
  WriteFile(root_ / "F" / "x", "x");
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "F")});
  const fs::path archive = fs_.TempFolders().at(0) / "!DOZADUR-F.zip";
  EXPECT_TRUE(fs::exists(archive));
  // Declining the header removes the archive at once.
  Send(ftcDownloadHeader, 0, kFileTransferFailed);
  EXPECT_FALSE(fs::exists(archive));

  // The session ends while the header waits for its answer.
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "F")});
  EXPECT_TRUE(fs::exists(archive));
  // Destroying the transfer while a header waits for its answer removes the whole temporary
  // folder.
  transfer_.reset();
  EXPECT_FALSE(fs::exists(archive.parent_path()));
}

TEST_F(FileTransferTest, FolderThatCouldPassTheArchiveLimitOrTheFreeSpaceIsRefused) {
  fs::create_directories(root_ / "F");
  WriteFile(root_ / "F" / "a.bin", Pattern(100000));
  struct Case {
    const char* label;
    uint64_t maxBytes;
    std::optional<uint64_t> free;
    bool served;
  };
  // The folder holds 100000 bytes. A limit of 1 MiB passes; a limit of exactly 100000 is refused
  // because the archive could exceed it; free space of 100000 is refused likewise. Each case
  // rebuilds the transfer, so back() is that case's temporary folder, and a refusal leaves it
  // empty.
  for (const Case& c : {Case{"within both", 1 << 20, std::nullopt, true},
                        Case{"past the limit", 100000, std::nullopt, false},
                        Case{"past the free space", 1 << 20, 100000, false}}) {
    Make(false);
    host_->maxArchiveBytes = c.maxBytes;
    fs_.SetFreeSpace(c.free);
    const auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "F")});
    ASSERT_EQ(replies.size(), 1u) << c.label;
    EXPECT_EQ(replies[0].size != kFileTransferFailed, c.served) << c.label;
    EXPECT_EQ(fs::is_empty(fs_.TempFolders().back()), !c.served) << c.label;
    // Declines each header, so no archive outlives its case.
    Send(ftcDownloadHeader, 0, kFileTransferFailed);
  }
}

TEST_F(FileTransferTest, DownloadedFileWithTheMarkerInItsNameIsNotDeleted) {
  // A file whose name merely carries the marker is sent as it is and kept; only archives the
  // transfer built itself are deleted.
  WriteFile(root_ / "!DOZADUR-mine.zip", "keep me");
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "!DOZADUR-mine.zip")});
  Send(ftcDownloadHeader, 0, 0);
  EXPECT_EQ(PumpAll(), "keep me");
  EXPECT_EQ(ReadFile(root_ / "!DOZADUR-mine.zip"), "keep me");
}

TEST_F(FileTransferTest, SecondDownloadIsRefusedFromTheFirstHeaderOn) {
  const std::string a = Pattern(20000, 3);
  WriteFile(root_ / "a", a);
  WriteFile(root_ / "b", "bbb");
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a")});
  // While the first header waits for its answer ...
  auto replies = Send(ftcDownloadRequest, 0, 1, {Wire(root_ / "b")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);
  EXPECT_EQ(replies[0].data, Wire(root_ / "b"));
  Send(ftcDownloadHeader, 0, 0);
  // Takes the first chunk so the next refusal happens mid-download.
  std::string received = Turn().at(0).data;
  // ... and while it runs.
  replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "b")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);
  Reply last;
  received += PumpAll(&last);  // still plain: the refused request changed nothing
  EXPECT_EQ(received, a);
  EXPECT_EQ(last.Content(), ftcFileEnd);
  // Afterwards a new download is served.
  EXPECT_EQ(Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "b")}).at(0).size, 3u);
}

TEST_F(FileTransferTest, AbortDuringDownloadEndsItWithAbortOnTheNextTurn) {
  WriteFile(root_ / "a", Pattern(50000));
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a")});
  Send(ftcDownloadHeader, 0, 0);
  ASSERT_EQ(Turn().size(), 1u);
  // While sending, an abort gets no access reply. It takes effect on the next turn, which sends an
  // abort record of length 0 and clears sending.
  EXPECT_TRUE(Send(ftcAbort, 0, 0).empty());  // not the access query while sending
  const auto replies = Turn();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcAbort);
  EXPECT_EQ(replies[0].length, 0u);
  EXPECT_FALSE(host_->sending);
  EXPECT_TRUE(Turn().empty());
  // Also shows the abort record consumed no data.
  EXPECT_TRUE(InStep());
}

// ---------------------------------------------------------------- uploads

class UploadTest : public FileTransferTest {
 protected:
  // Offers a file; the reply.
  Reply Offer(const std::string& name, uint64_t size) {
    host_->Push(name);
    host_->Push(High(size));
    transfer_->HandleFileTransfer(
        Record(ftcUploadOffer, 0, static_cast<uint32_t>(size), static_cast<uint32_t>(name.size()))
            .data());
    auto replies = Replies();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies[0];
  }
  // Size 0 is plain and 1 is compressed; no chunk gets a reply.
  void Chunk(const std::string& data, uint32_t size = 0) {
    EXPECT_TRUE(Send(ftcFileChunk, 0, size, {data}).empty());
  }
  // Matches time_: offered dates are read as the UTC times UtcTime gives.
  static constexpr char kDate[] = "03/07/2005 14:09";
  const platform::FileTime time_ = UtcTime(2005, 3, 7, 14, 9);
};

// The target holds 50000 bytes before a 20000-byte upload. Afterwards it holds exactly the upload,
// with both access and write time set to the offered date.
TEST_F(UploadTest, UploadOverALongerFileLeavesExactlyTheUploadDatedAsOffered) {
  WriteFile(root_ / "up.bin", Pattern(50000, 9));
  const std::string content = Pattern(20000, 4);
  const std::string path = Wire(root_ / "up.bin");
  const Reply reply = Offer(path + "," + kDate, content.size());
  EXPECT_EQ(reply.Content(), ftcUploadReply);
  EXPECT_EQ(reply.size, 0u);
  EXPECT_EQ(reply.data, path);
  for (size_t at = 0; at < content.size(); at += kChunkSize) Chunk(content.substr(at, kChunkSize));
  EXPECT_TRUE(Send(ftcFileEnd, 0, 0).empty());

  EXPECT_EQ(ReadFile(root_ / "up.bin"), content);
  ASSERT_FALSE(fs_.TimesCalls().empty());
  const auto call = fs_.TimesCalls().back();
  EXPECT_EQ(call.path, root_ / "up.bin");
  EXPECT_EQ(call.accessTime, time_);
  EXPECT_EQ(call.writeTime, time_);
  EXPECT_EQ(WriteTime(root_ / "up.bin"), time_);
}

// With 1000 bytes free, a 1001-byte offer is refused and creates no file. Its chunk is skipped by
// length, which the host records as 500 skipped bytes.
TEST_F(UploadTest, RefusedForLackOfSpaceLeavesNoFileAndItsChunksAreSkipped) {
  fs_.SetFreeSpace(1000);
  const std::string path = Wire(root_ / "new.bin");
  const Reply reply = Offer(path + "," + kDate, 1001);
  EXPECT_EQ(reply.size, kFileTransferFailed);
  EXPECT_EQ(reply.data, path);
  EXPECT_FALSE(fs::exists(root_ / "new.bin"));
  Chunk(std::string(500, 'x'));
  EXPECT_EQ(host_->skipped.back(), 500u);
  EXPECT_TRUE(Send(ftcFileEnd, 0, 0).empty());
  EXPECT_TRUE(InStep());
  EXPECT_FALSE(fs::exists(root_ / "new.bin"));
  // Exactly the free space fits.
  EXPECT_EQ(Offer(path + "," + kDate, 1000).size, 0u);
}

TEST_F(UploadTest, CompressedChunksAndSize2Chunks) {
  const std::string a = Pattern(8192, 5), b = Pattern(3000, 6);
  Offer(Wire(root_ / "c.bin") + "," + kDate, a.size() + b.size());
  Chunk(Compress(a), 1);
  // Size 2: no data follows, nothing is read or written, whatever the length says.
  const size_t reads = host_->reads.size();
  // Size 2 chunk with length 8192: no data follows, so nothing is read and the upload goes on with
  // the next chunk.
  transfer_->HandleFileTransfer(Record(ftcFileChunk, 0, 2, 8192).data());
  EXPECT_EQ(host_->reads.size(), reads);
  Chunk(b);
  Send(ftcFileEnd, 0, 0);
  EXPECT_EQ(ReadFile(root_ / "c.bin"), a + b);
}

TEST_F(UploadTest, CompressedChunkOfIncompressibleDataMayExceedABlock) {
  std::mt19937 random(3);
  std::string noise(kChunkSize, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string packed = Compress(noise);
  // Random bytes grow under compression, to between kChunkSize and kMaxCompressedChunk, and are
  // still accepted.
  ASSERT_GT(packed.size(), kChunkSize);
  ASSERT_LE(packed.size(), kMaxCompressedChunk);
  Offer(Wire(root_ / "noise") + "," + kDate, noise.size() + 1);
  Chunk(packed, 1);
  Chunk("!");
  Send(ftcFileEnd, 0, 0);
  EXPECT_EQ(ReadFile(root_ / "noise"), noise + "!");
  // Past the bound the upload ends, as for a plain chunk over a block.
  Offer(Wire(root_ / "long") + "," + kDate, 100000);
  Chunk("a");
  // A compressed chunk over kMaxCompressedChunk ends the upload; "a" stays and "b" is skipped.
  Chunk(std::string(kMaxCompressedChunk + 1, 'z'), 1);
  Chunk("b");
  EXPECT_EQ(ReadFile(root_ / "long"), "a");
}

TEST_F(UploadTest, AbortAndInvalidChunksKeepThePartReceivedCutAndDated) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    bool closes;
  };
  // Three ways an upload ends early: an abort, a compressed chunk that is not zlib, and a plain
  // chunk of 8193 bytes. Only the bad zlib chunk also closes the connection.
  const std::vector<Case> cases = {
      {"abort", [&] { EXPECT_TRUE(Send(ftcAbort, 0, 0).empty()); }, false},
      {"invalid compressed chunk", [&] { Chunk("not zlib at all", 1); }, true},
      {"over-long chunk", [&] { Chunk(std::string(8193, 'z')); }, false},
  };
  for (const Case& c : cases) {
    Make(false);
    // The old file is longer than what arrives, so the cut is visible.
    WriteFile(root_ / "part.bin", Pattern(90000));  // longer than what arrives
    Offer(Wire(root_ / "part.bin") + "," + kDate, 50000);
    Chunk(std::string(8192, 'a'));
    Chunk(std::string(100, 'b'));
    c.fail();
    EXPECT_EQ(host_->closed, c.closes) << c.label;
    EXPECT_EQ(ReadFile(root_ / "part.bin"), std::string(8192, 'a') + std::string(100, 'b'))
        << c.label;
    EXPECT_EQ(WriteTime(root_ / "part.bin"), time_) << c.label;
    // The upload is over: later chunks are skipped and the stream stays in step.
    Chunk(std::string(10, 'c'));
    EXPECT_EQ(host_->UnreadBytes(), 0u) << c.label;
    // 8192 + 100 = 8292 bytes; the later chunk of 10 was skipped.
    EXPECT_EQ(fs::file_size(root_ / "part.bin"), 8292u) << c.label;
  }
}

TEST_F(UploadTest, SecondOfferDuringAnUploadIsRefused) {
  // While the first upload is open, a second offer is refused without touching its file. The first
  // upload then completes with all six bytes.
  Offer(Wire(root_ / "a") + "," + kDate, 6);
  Chunk("abc");
  const Reply second = Offer(Wire(root_ / "b") + "," + kDate, 3);
  EXPECT_EQ(second.size, kFileTransferFailed);
  EXPECT_EQ(second.data, Wire(root_ / "b"));
  EXPECT_FALSE(fs::exists(root_ / "b"));
  Chunk("def");
  Send(ftcFileEnd, 0, 0);
  EXPECT_EQ(ReadFile(root_ / "a"), "abcdef");
}

TEST_F(UploadTest, OfferWithoutDateOrToAFolderIsRefused) {
  fs::create_directory(root_ / "dir");
  // Without a comma there is no date: refused, with nothing echoed.
  Reply reply = Offer(Wire(root_ / "nodate"), 3);
  EXPECT_EQ(reply.size, kFileTransferFailed);
  EXPECT_EQ(reply.length, 0u);  // the path is the part before the comma
  EXPECT_FALSE(fs::exists(root_ / "nodate"));
  // A folder as target is refused and the folder stays.
  reply = Offer(Wire(root_ / "dir") + "," + kDate, 3);
  EXPECT_EQ(reply.size, kFileTransferFailed);
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
}

TEST_F(UploadTest, UploadedArchiveIsUnpackedIntoItsFolderAndDeleted) {
  const fs::path source = root_ / "src";
  fs::create_directories(source / "sub" / "empty");
  WriteFile(source / "a.txt", "alpha");
  WriteFile(source / "sub" / "b.txt", "beta");
  ASSERT_TRUE(CreateFolderArchive(source, root_ / "made.zip", fs_));
  const std::string zip = ReadFile(root_ / "made.zip");

  fs::create_directory(root_ / "In");
  const fs::path archive = root_ / "In" / "!DOZADUR-Photos.zip";
  // A name with the marker prefix marks an archive. When its end arrives, it is unpacked into a
  // folder named after the part after the prefix and then deleted, empty folders included.
  EXPECT_EQ(Offer(Wire(archive) + "," + kDate, zip.size()).size, 0u);
  for (size_t at = 0; at < zip.size(); at += kChunkSize) Chunk(zip.substr(at, kChunkSize));
  Send(ftcFileEnd, 0, 0);

  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(ReadFile(root_ / "In" / "Photos" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(root_ / "In" / "Photos" / "sub" / "b.txt"), "beta");
  EXPECT_TRUE(fs::is_directory(root_ / "In" / "Photos" / "sub" / "empty"));
}

TEST_F(UploadTest, AbortedArchiveUploadIsKeptUnopened) {
  const fs::path archive = root_ / "!DOZADUR-Half.zip";
  // An aborted archive upload is kept as received and never unpacked.
  Offer(Wire(archive) + "," + kDate, 100000);
  Chunk("PK partial");
  Send(ftcAbort, 0, 0);
  EXPECT_EQ(ReadFile(archive), "PK partial");
  EXPECT_FALSE(fs::exists(root_ / "Half"));
}

TEST_F(UploadTest, DatesFarFromNowAreStampedAsOfferedWithoutOverflow) {
  // Dates far from now are stamped exactly as offered, for both access and write time.
  for (const DatedText& c : FarDates()) {
    const fs::path file = root_ / "dated";
    ASSERT_EQ(Offer(Wire(file) + "," + c.text, 3).size, 0u) << c.text;
    Chunk("abc");
    Send(ftcFileEnd, 0, 0);
    EXPECT_EQ(ReadFile(file), "abc") << c.text;
    ASSERT_FALSE(fs_.TimesCalls().empty());
    EXPECT_EQ(fs_.TimesCalls().back().accessTime, c.time) << c.text;
    EXPECT_EQ(fs_.TimesCalls().back().writeTime, c.time) << c.text;
  }
}

TEST_F(UploadTest, ChunksThatInflatePastABlockOrTheOfferEndTheUpload) {
  // 1 MiB of zeros compresses into less than one chunk, so it passes the wire bound and only
  // inflation can reveal the size.
  const std::string mebibyte = Compress(std::string(1 << 20, '\0'));
  ASSERT_LE(mebibyte.size(), kChunkSize);  // a legal chunk on the wire
  struct Chunk {
    std::string data;
    uint32_t size;  // 0 plain, 1 compressed
  };
  struct Case {
    const char* label;
    uint64_t offered;
    std::vector<Chunk> chunks;
    std::string kept;
  };
  // Each case ends the upload in a different way. One inflates past the 10 bytes offered; one
  // inflates a single byte past a block. The last two add plain, then inflated, bytes that take 8
  // bytes past the offered 10. What came before stays and the rest is skipped.
  const std::vector<Case> cases = {
      {"offered 10 bytes, inflating to 1 MiB", 10, {{mebibyte, 1}, {mebibyte, 1}}, ""},
      {"inflating a byte past a block", 100000, {{"ab", 0}, {Compress(std::string(8193, 'z')), 1}},
       "ab"},
      {"plain bytes past the offer", 10, {{"12345678", 0}, {"abc", 0}}, "12345678"},
      {"inflated bytes past the offer", 10, {{"12345678", 0}, {Compress("abc"), 1}}, "12345678"},
  };
  for (const Case& c : cases) {
    Make(false);
    const fs::path file = root_ / "inflated";
    ASSERT_EQ(Offer(Wire(file) + "," + kDate, c.offered).size, 0u) << c.label;
    for (const Chunk& chunk : c.chunks) this->Chunk(chunk.data, chunk.size);
    // The upload ended there, by the rule for a failed write: what came before it stays, cut
    // and dated; what follows is skipped and the stream stays in step.
    this->Chunk("more");
    EXPECT_TRUE(Send(ftcFileEnd, 0, 0).empty());
    EXPECT_EQ(ReadFile(file), c.kept) << c.label;
    EXPECT_EQ(WriteTime(file), time_) << c.label;
    // Unlike a chunk that is not zlib, these end the upload without closing the connection.
    EXPECT_FALSE(host_->closed) << c.label;
    EXPECT_TRUE(InStep()) << c.label;
  }
}

TEST_F(UploadTest, ZipBombStopsAtTheFreeSpaceOrTheArchiveLimit) {
  // 64 MiB of zeros in one entry pack into some 64 KB, which the free space allows.
  WriteRawArchive(root_ / "bomb.zip",
                  {{"first.txt", "first"}, {"zeros.bin", std::string(64 << 20, '\0')}});
  const std::string zip = ReadFile(root_ / "bomb.zip");
  struct Case {
    const char* label;
    uint64_t maxBytes;
    std::optional<uint64_t> free;
  };
  // First the free space stops it, with the default archive limit; then a 1 MiB archive limit
  // stops it, with free space unlimited.
  for (const Case& c : {Case{"free space", kDefaultMaxFolderArchiveBytes, zip.size() + (1 << 20)},
                        Case{"archive limit", 1 << 20, std::nullopt}}) {
    Make(false);
    host_->maxArchiveBytes = c.maxBytes;
    fs_.SetFreeSpace(c.free);
    const fs::path in = root_ / "In";
    fs::create_directories(in);
    ASSERT_EQ(Offer(Wire(in / "!DOZADUR-Bomb.zip") + "," + kDate, zip.size()).size, 0u) << c.label;
    for (size_t at = 0; at < zip.size(); at += kChunkSize) Chunk(zip.substr(at, kChunkSize));
    Send(ftcFileEnd, 0, 0);
    // The archive goes as after any failed unpacking; the entry that passed the limit left
    // nothing behind.
    EXPECT_EQ(FolderTree(in), (std::vector<std::string>{"Bomb/", "Bomb/first.txt"})) << c.label;
    fs::remove_all(in);
  }
}

TEST_F(UploadTest, PathsThatAreNotAbsoluteAreRefused) {
  // From the working folder a/b, "..\..\tmp\adv" is the folder tmp/adv beside a.
  fs::create_directories(root_ / "a" / "b");
  fs::create_directories(root_ / "tmp" / "adv");
  WriteFile(root_ / "tmp" / "adv" / "there.txt", "there");
  ScopedWorkingFolder working(root_ / "a" / "b");
  const std::string adv = "..\\..\\tmp\\adv\\";

  const Reply offer = Offer(adv + "escaped," + kDate, 3);
  EXPECT_EQ(offer.size, kFileTransferFailed);
  // The refusal echoes the path part before the comma.
  EXPECT_EQ(offer.data, adv + "escaped");
  Chunk("abc");
  Send(ftcFileEnd, 0, 0);

  auto replies = Send(ftcDownloadRequest, 0, 0, {adv + "there.txt"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);
  // A folder listing, and a special name with no folder here: neither lists the working folder.
  for (const std::string& folder : {adv, std::string("Network Favorites")}) {
    replies = Send(ftcListRequest, 1, 0, {folder});
    ASSERT_EQ(replies.size(), 1u) << folder;
    EXPECT_EQ(replies[0].length, 0u) << folder;
  }
  // Create, delete and rename are each refused for a relative name.
  for (const auto& [command, name] :
       {std::pair<uint16_t, std::string>{1, adv + "new"}, {4, adv + "there.txt"},
        {5, adv + "there.txt*" + adv + "moved.txt"}}) {
    replies = Send(ftcCommand, command, 0, {name});
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_EQ(replies[0].size, kFileTransferFailed) << name;
  }
  // The tree under tmp is untouched by all these requests.
  EXPECT_EQ(FolderTree(root_ / "tmp"), (std::vector<std::string>{"adv/", "adv/there.txt"}));
  EXPECT_TRUE(InStep());
}

// The real POSIX file system, for what only it has: kernel file systems and the full range of
// file times.
class RealFileSystemTest : public UploadTest {
 protected:
  // Points the transfer at the real POSIX file system before rebuilding it.
  RealFileSystemTest() {
    files_ = &posix_;
    Make(false);
  }
  platform::PosixFileSystem posix_;
};

TEST_F(RealFileSystemTest, KernelFilesAreRefusedForDownloadAndUpload) {
  // Saved so that the check at the end can show the file was not overwritten.
  const std::string comm = ReadFile("/proc/self/comm");
  // Some containers mount no /sys.
  const bool sys = fs::exists("/sys/kernel/uevent_seqnum");
  // pagemap reads on for gigabytes; the others announce a size of 0 or 4096 and hold another.
  for (const char* path : {"/proc/self/status", "/proc/self/pagemap", "/sys/kernel/uevent_seqnum"}) {
    if (!sys && std::string_view(path).starts_with("/sys/")) continue;
    const auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(path)});
    ASSERT_EQ(replies.size(), 1u) << path;
    EXPECT_EQ(replies[0].size, kFileTransferFailed) << path;
    Send(ftcDownloadHeader, 0, 0);  // an answer to a refusal starts nothing
    EXPECT_FALSE(host_->sending) << path;
  }
  // Offered empty, so that the free space of these file systems (none) does not refuse them.
  for (const char* path :
       {"/proc/self/comm", "/proc/self/fernhold-new", "/sys/kernel/uevent_seqnum"}) {
    if (!sys && std::string_view(path).starts_with("/sys/")) continue;
    EXPECT_EQ(Offer(Wire(path) + "," + kDate, 0).size, kFileTransferFailed) << path;
    Send(ftcFileEnd, 0, 0);
  }
  EXPECT_EQ(ReadFile("/proc/self/comm"), comm);
  EXPECT_TRUE(InStep());
}

TEST_F(RealFileSystemTest, AFileDated2400IsListedAndItsFolderDownloadedWithoutOverflow) {
  using namespace std::chrono;
  const fs::path folder = root_ / "Future";
  fs::create_directories(folder);
  WriteFile(folder / "far.txt", "far");
  // A time beyond 32-bit seconds and beyond what the zip format holds.
  const platform::FileTime t2400 = UtcTime(2400, 1, 1, 0, 0);
  ASSERT_TRUE(posix_.SetFileTimes(folder / "far.txt", t2400, t2400));

  const auto listing = Send(ftcListRequest, 1, 0, {Wire(folder) + "\\"});
  ASSERT_EQ(listing.size(), 4u);  // the folder, "..", far.txt, the end
  ASSERT_STREQ(listing[2].data.c_str() + 44, "far.txt");
  // Expected ticks: days from 1601 to 2400 counted in FileTicks, which need the full 64 bits.
  const auto since1601 = sys_days(year(2400) / 1 / 1) - sys_days(year(1601) / 1 / 1);
  EXPECT_EQ(RecordFileTime(listing[2].data, 20),
            static_cast<uint64_t>(duration_cast<platform::FileTicks>(since1601).count()));

  auto replies = Send(ftcDownloadRequest, 0, 0, {Wire(folder / "far.txt")});
  ASSERT_EQ(replies.size(), 1u);
  // The download header shows the true year.
  EXPECT_EQ(replies[0].data, Wire(folder / "far.txt") + ",01/01/2400 00:00");
  Send(ftcDownloadHeader, 0, kFileTransferFailed);

  replies = Send(ftcDownloadRequest, 0, 0, {Wire(folder)});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_NE(replies[0].size, kFileTransferFailed);
  Send(ftcDownloadHeader, 0, 0);
  Reply last;
  WriteFile(root_ / "got.zip", PumpAll(&last));
  EXPECT_EQ(last.Content(), ftcFileEnd);
  // Zip holds dates up to 2107: the file comes back with that year, not a wrapped one.
  ASSERT_TRUE(ExtractFolderArchive(root_ / "got.zip", root_ / "out", posix_));
  const year_month_day back{floor<days>(WriteTime(root_ / "out" / "far.txt"))};
  // The archive stores the latest date zip can hold, 2107, instead of a year that wrapped around.
  EXPECT_EQ(back.year(), year(2107));
}

// ---------------------------------------------------------------- switched off

TEST_F(FileTransferTest, SwitchedOffRefusesEverything) {
  WriteFile(root_ / "a.txt", "a");
  // Switched off, every request still gets the reply it would normally get, but with a refusal.
  // The stream stays in step.
  host_->enabled = false;

  // The access reply carries kFileTransferFailed instead of 1.
  auto replies = Send(ftcAbort, 0, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcAccessReply);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);

  replies = Send(ftcListRequest, 1, 0, {Wire(root_) + "\\"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].parameter, 1);
  EXPECT_EQ(replies[0].length, 0u);

  replies = Send(ftcListRequest, 2, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].length, 0u);

  for (uint16_t command : {1, 4, 5}) {
    // Command 5 gets a rename name, 1 a new folder and 4 an existing file, so only the switch can
    // cause the refusal.
    const std::string name = command == 5 ? Wire(root_ / "a.txt") + "*" + Wire(root_ / "b.txt")
                                          : Wire(root_ / (command == 1 ? "new" : "a.txt"));
    replies = Send(ftcCommand, command, 0, {name});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size, kFileTransferFailed) << command;
    EXPECT_EQ(replies[0].data, name);
  }
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "new"));

  replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a.txt")});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);
  EXPECT_EQ(replies[0].data, Wire(root_ / "a.txt"));
  EXPECT_EQ(replies[0].high.size(), 4u);

  host_->Push(Wire(root_ / "up") + ",03/07/2005 14:09");
  host_->Push(High(0));
  transfer_->HandleFileTransfer(
      Record(ftcUploadOffer, 0, 5, static_cast<uint32_t>(Wire(root_ / "up").size() + 17)).data());
  replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size, kFileTransferFailed);
  EXPECT_FALSE(fs::exists(root_ / "up"));

  // A chunk with no open upload is skipped and no bytes are left unread.
  EXPECT_TRUE(Send(ftcFileChunk, 0, 0, {"hello"}).empty());
  EXPECT_EQ(host_->UnreadBytes(), 0u);

  host_->enabled = true;
  replies = Send(ftcAbort, 0, 0);
  ASSERT_EQ(replies.size(), 1u);
  // Switched on again, access is granted with size 1.
  EXPECT_EQ(replies[0].size, 1u);
}

TEST_F(FileTransferTest, SwitchingOffDuringADownloadAbortsIt) {
  WriteFile(root_ / "a", Pattern(50000));
  Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a")});
  Send(ftcDownloadHeader, 0, 0);
  ASSERT_EQ(Turn().size(), 1u);
  // Switching off between turns makes the next turn send an abort record and stop.
  host_->enabled = false;
  const auto replies = Turn();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Content(), ftcAbort);
  EXPECT_FALSE(host_->sending);
}

// ---------------------------------------------------------------- stream plugin units

TEST_F(FileTransferTest, WithAStreamPluginEveryItemIsOneUnitBothWays) {
  Make(true);
  WriteFile(root_ / "a.txt", "abc");
  auto replies = Send(ftcListRequest, 1, 0, {Wire(root_) + "\\"});
  ASSERT_GE(replies.size(), 3u);
  // With a plugin, each reply goes out as a one-byte unit, a twelve-byte unit, and each data item
  // as its own unit. The end marker has no data.
  EXPECT_EQ(replies[0].units, (std::vector<size_t>{1, 12, replies[0].length}));
  EXPECT_EQ(replies.back().units, (std::vector<size_t>{1, 12}));

  replies = Send(ftcDownloadRequest, 0, 0, {Wire(root_ / "a.txt")});
  ASSERT_EQ(replies.size(), 1u);
  // A download header adds the name and the four size bytes as separate units.
  EXPECT_EQ(replies[0].units, (std::vector<size_t>{1, 12, replies[0].length, 4}));
  Send(ftcDownloadHeader, 0, 0);
  replies = Turn();
  ASSERT_EQ(replies.size(), 1u);
  // A chunk is also split this way: 1, 12, then the 3 file bytes.
  EXPECT_EQ(replies[0].units, (std::vector<size_t>{1, 12, 3}));

  // The offer's name and its 4 size bytes are read as two units.
  host_->reads.clear();
  const std::string name = Wire(root_ / "up") + ",03/07/2005 14:09";
  host_->Push(name);
  host_->Push(High(3));
  transfer_->HandleFileTransfer(
      Record(ftcUploadOffer, 0, 3, static_cast<uint32_t>(name.size())).data());
  // The offer's name and its four size bytes are read as two separate reads.
  EXPECT_EQ(host_->reads, (std::vector<size_t>{name.size(), 4}));
  Send(ftcFileChunk, 0, 0, {"xyz"});
  Send(ftcFileEnd, 0, 0);
  EXPECT_EQ(ReadFile(root_ / "up"), "xyz");
}

}  // namespace
}  // namespace fernhold::test
