// Writes the seed corpora of the fuzz targets: a few well-formed inputs each, made with the
// server's own wire helpers, archive packer and key exchange so that they are valid by
// construction. Run from the build folder:
//   build-fuzz/fuzz/fernhold_fuzz_seeds fuzz/corpus
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "vncserver/auth/DH.h"
#include "vncserver/auth/MSLogon.h"
#include "vncserver/auth/vncdes.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/encoding/Encodings.h"
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/server/FileTransferWire.h"
#include "vncserver/server/FolderArchive.h"

namespace {

using namespace fernhold;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using enum FileTransferContent;

// Creates any missing parent folders first, so a seed can be saved into a corpus subfolder that
// does not exist yet.
void Save(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
Bytes Load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file with text, or with nothing for an existing folder, whose date is then fixed.
void Text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // For a path that is already a folder nothing is written, but the date below is still set, which
  // is how the folders of the tree get their fixed dates.
  if (!fs::is_directory(path)) std::ofstream(path, std::ios::binary) << text;
  // Fixed dates, so that the archives come out the same on every run.
  const std::chrono::sys_seconds march2021{std::chrono::seconds(1614816000)};
  // The file clock's epoch may differ from the system clock's, so the date is converted with
  // from_sys rather than used as a raw count.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(march2021));
}

// ---------------------------------------------------------------- viewer messages

class Stream {
 public:
  // The first byte of every message-loop input is the settings byte that the fuzz target reads
  // before the viewer's messages.
  explicit Stream(uint8_t settings) { bytes.push_back(settings); }
  Stream& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Multi-byte fields go out big-endian through WriteBE16 and WriteBE32, as RFB sends them.
  Stream& U16(uint16_t v) {
    uint8_t b[2];
    WriteBE16(b, v);
    return Raw(b, 2);
  }
  Stream& U32(uint32_t v) {
    uint8_t b[4];
    WriteBE32(b, v);
    return Raw(b, 4);
  }
  Stream& Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  Stream& Str(const std::string& s) { return Raw(s.data(), s.size()); }
  // Appends n zero bytes of padding.
  Stream& Pad(size_t n) { return Raw(std::string(n, '\0').data(), n); }

  Stream& PixelFormat(uint8_t bpp, uint8_t depth, uint8_t bigEndian, uint16_t rMax, uint16_t gMax,
                      uint16_t bMax, uint8_t rShift, uint8_t gShift, uint8_t bShift) {
    // The fourth byte after the padding is the true-colour flag, always set here; the three maxima
    // and three shifts that follow describe where each colour sits in a pixel.
    U8(kMsgSetPixelFormat).Pad(3).U8(bpp).U8(depth).U8(bigEndian).U8(1);
    return U16(rMax).U16(gMax).U16(bMax).U8(rShift).U8(gShift).U8(bShift).Pad(3);
  }
  Stream& Encodings(std::initializer_list<int32_t> list) {
    // The count of encodings comes before the list, then each encoding is a signed 32-bit value
    // sent as its unsigned bit pattern.
    U8(kMsgSetEncodings).Pad(1).U16(static_cast<uint16_t>(list.size()));
    for (int32_t e : list) U32(static_cast<uint32_t>(e));
    return *this;
  }
  Stream& Request(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return U8(kMsgFramebufferUpdateRequest).U8(incremental ? 1 : 0).U16(x).U16(y).U16(w).U16(h);
  }
  Stream& Key(bool down, uint32_t keysym) {
    return U8(kMsgKeyEvent).U8(down ? 1 : 0).Pad(2).U32(keysym);
  }
  Stream& Pointer(uint8_t buttons, uint16_t x, uint16_t y) {
    return U8(kMsgPointerEvent).U8(buttons).U16(x).U16(y);
  }
  Stream& CutText(const std::string& text) {
    // The text's length goes in front of it, after three padding bytes.
    return U8(kMsgClientCutText).Pad(3).U32(static_cast<uint32_t>(text.size())).Str(text);
  }
  Stream& ServerInput(uint8_t status) { return U8(kMsgSetServerInput).U8(status).Pad(2); }
  Stream& Chat(int32_t lengthOrCode, const std::string& text = {}) {
    // Negative values are sent as their 32-bit two's-complement pattern, with text appended only
    // when given.
    return U8(kMsgTextChat).Pad(3).U32(static_cast<uint32_t>(lengthOrCode)).Str(text);
  }
  Stream& Transfer(FileTransferContent content, uint16_t parameter, uint32_t size,
                   const std::string& data = {}) {
    // The parameter is narrowed to 8 bits, so values above 255 lose their high bits.
    const auto header = FileTransferHeader(content, static_cast<uint8_t>(parameter), size,
                                           static_cast<uint32_t>(data.size()));
    return Raw(header.data(), header.size()).Str(data);
  }
  Stream& Chunk(const Bytes& data, bool compress) {
    Bytes sent = data;
    // A compressed chunk carries CompressBuffer's output instead of the raw bytes.
    if (compress) sent = *CompressBuffer(data);
    const std::string text(sent.begin(), sent.end());
    // The size field marks the chunk as compressed with 1 and as plain with 0.
    return Transfer(ftcFileChunk, 0, compress ? 1 : 0, text);
  }
  Stream& Upload(const std::string& nameAndDate, uint64_t size) {
    Transfer(ftcUploadOffer, 0, static_cast<uint32_t>(size), nameAndDate);
    // Sizes above 32 bits are split: the low half travels in the offer's size field and the high
    // half follows as an extra word. For 24 bytes the field is 24 and the extra word 0.
    return U32(static_cast<uint32_t>(size >> 32));
  }

  Bytes bytes;
};

// Where the message-loop target keeps the viewer's files.
const std::string kHome = "C:\\tmp\\fernhold-fuzz\\";

void MessageLoopSeeds(const fs::path& out, const Bytes& archive) {
  Stream session(0);
  // Three pixel formats in turn: 32 bits with 8-bit channels, 16 bits big-endian with 5, 6 and 5
  // bits, and 8 bits with 3, 3 and 2 bits. The 97 by 61 requests cover the message-loop target's
  // whole screen.
  session.PixelFormat(32, 24, 0, 255, 255, 255, 16, 8, 0)
      .Encodings({kEncodingZRLE, kEncodingHextile, kEncodingRaw, -239, -223})
      .Request(false, 0, 0, 97, 61)
      .Request(true, 0, 0, 97, 61)
      .PixelFormat(16, 16, 1, 31, 63, 31, 11, 5, 0)
      .Encodings({kEncodingHextile})
      .Request(false, 10, 10, 50, 40)
      .PixelFormat(8, 8, 0, 7, 7, 3, 0, 3, 6)
      .Encodings({kEncodingRaw})
      .Request(false, 0, 0, 97, 61)
      .Key(true, 0xFFE1)
      .Key(true, 'a')
      .Key(false, 'a')
      .Key(false, 0xFFE1)
      .Pointer(0, 10, 10)
      .Pointer(1, 20, 30)
      .Pointer(0, 20, 30)
      .Pointer(8, 20, 30)
      .CutText("clipboard text")
      .ServerInput(1)
      .ServerInput(0)
      .U8(kMsgSetScale).Pad(3)
      .U8(kMsgSetSingleWindow).Pad(5)
      .U8(kMsgSetScaleFactor).Pad(3)
      .U8(200);
  Save(out / "viewer_session", session.bytes);

  // Settings 2|4 set bit 1 and bit 2: the screen served at half size and viewer input ignored,
  // while file transfer stays on.
  Stream scaled(2 | 4);
  scaled.Encodings({kEncodingZRLE}).Request(false, 0, 0, 48, 30).Pointer(1, 5, 5).Key(true, 'x');
  Save(out / "scaled_no_input", scaled.bytes);

  Stream chat(0);
  chat.Chat(-1).Chat(5, "hello").Chat(-2).Chat(0).Chat(6, "caf\xE9!").Chat(-3);
  chat.Chat(16385, std::string(16385, 'x'));
  Save(out / "chat", chat.bytes);

  Stream listing(0);
  // The rename command joins the old and new paths with '*'; the last command's path has no '*'.
  listing.Transfer(ftcAbort, 0, 0)
      .Transfer(ftcListRequest, 2, 0)
      .Transfer(ftcListRequest, 1, 0, "My Documents")
      .Transfer(ftcListRequest, 1, 0, "Desktop")
      .Transfer(ftcListRequest, 1, 0, kHome)
      .Transfer(ftcListRequest, 1, 0, kHome + "fo")
      .Transfer(ftcCommand, 1, 0, kHome + "made")
      .Transfer(ftcCommand, 5, 0, kHome + "made*" + kHome + "renamed")
      .Transfer(ftcCommand, 4, 0, kHome + "Desktop\\todo.txt")
      .Transfer(ftcCommand, 5, 0, kHome + "no star");
  Save(out / "files_listing", listing.bytes);

  Stream download(0);
  download.Transfer(ftcDownloadRequest, 0, 0, kHome + "folder\\sub\\data.bin")
      .Transfer(ftcDownloadHeader, 0, 0)
      .Transfer(ftcDownloadRequest, 0, 1, kHome + "Documents\\notes.txt")
      .Transfer(ftcDownloadHeader, 0, 0xFFFFFFFF)
      .Transfer(ftcDownloadRequest, 0, 1, kHome + "[ folder ]")
      .Transfer(ftcDownloadHeader, 0, 0)
      .Transfer(ftcAbort, 0, 0);
  Save(out / "files_download", download.bytes);

  const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  Stream upload(0);
  // The offer declares 24 bytes, twice the text, so the plain and the compressed chunk together
  // fill it exactly. An empty chunk whose size field is 2 follows before the end.
  upload.Upload(kHome + "up.txt,01/02/2020 10:30", text.size() * 2)
      .Chunk(text, false)
      .Chunk(text, true)
      .Transfer(ftcFileChunk, 0, 2)
      .Transfer(ftcFileEnd, 0, 0)
      .Upload(kHome + "Documents\\notes.txt,12/31/1999 23:59", 4)
      .Chunk({'n', 'e', 'w', '\n'}, false)
      .Transfer(ftcAbort, 0, 0);
  Save(out / "files_upload", upload.bytes);

  Stream folder(0);
  folder.Upload(kHome + "!DOZADUR-incoming.zip,07/04/2022 08:15", archive.size());
  // The archive is sent in kChunkSize pieces, and the last piece is only what remains; an archive
  // two and a half chunks long ends with a half-chunk piece.
  for (size_t at = 0; at < archive.size(); at += kChunkSize) {
    const size_t n = std::min<size_t>(kChunkSize, archive.size() - at);
    folder.Chunk(Bytes(archive.begin() + static_cast<std::ptrdiff_t>(at),
                       archive.begin() + static_cast<std::ptrdiff_t>(at + n)),
                 at % 2 == 1);
  }
  // After the upload ends, the target folder is listed.
  folder.Transfer(ftcFileEnd, 0, 0).Transfer(ftcListRequest, 1, 0, kHome + "incoming\\");
  Save(out / "files_upload_folder", folder.bytes);
}

// ---------------------------------------------------------------- folder archives

Bytes Pack(const fs::path& folder, const fs::path& scratch) {
  // Packs with the server's own CreateFolderArchive, so the seed has exactly the layout the server
  // produces.
  platform::PosixFileSystem files;
  const fs::path archive = scratch / "packed.zip";
  if (!CreateFolderArchive(folder, archive, files)) {
    // A failed pack stops the program with status 1 and no further seeds are written.
    std::fprintf(stderr, "cannot pack %s\n", folder.c_str());
    std::exit(1);
  }
  Bytes bytes = Load(archive);
  // The scratch archive is deleted so that the next Pack call starts from no file.
  fs::remove(archive);
  return bytes;
}

// An archive written entry by entry, for what the server's packer never makes.
struct Entry {
  std::string name;
  std::string data;
  bool link = false;    // marked as a stored symbolic link
  bool stored = false;  // kept uncompressed
};

Bytes Zip(const fs::path& scratch, const std::vector<Entry>& entries) {
  const fs::path path = scratch / "made.zip";
  int error = 0;
  // ZIP_TRUNCATE empties any archive left at this path, so entries from an earlier call cannot
  // remain.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const Entry& e : entries) {
    // With freep 0 libzip does not take ownership; the data is read only when zip_close runs, so
    // the entries must stay alive until then, which the caller's vector does.
    zip_source_t* source = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const auto index = static_cast<zip_uint64_t>(zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_RAW));
    // A fixed modification time keeps the archive bytes the same on every run.
    zip_file_set_mtime(za, index, 1600000000, 0);
    // With ZIP_OPSYS_UNIX the upper 16 bits of the external attributes hold the Unix mode; 0120777
    // is the symbolic-link type with all permission bits, and the entry's data is read as the link
    // target.
    if (e.link) zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    if (e.stored) zip_set_file_compression(za, index, ZIP_CM_STORE, 0);
  }
  // The archive is written only here; if that fails the program exits with status 1.
  if (zip_close(za) != 0) std::exit(1);
  Bytes bytes = Load(path);
  fs::remove(path);
  return bytes;
}

Bytes FolderArchiveSeeds(const fs::path& out, const fs::path& scratch) {
  const fs::path tree = scratch / "tree";
  Text(tree / "readme.txt", "top level\n");
  Text(tree / "docs/report.txt", std::string(3000, 'r'));
  Text(tree / "docs/deeper/notes.txt", "deep\n");
  Text(tree / "caf\xC3\xA9 \xC3\xBC" "ber.txt", "a name outside ASCII\n");
  fs::create_directories(tree / "empty");
  // Writing files changes the modification times of their folders, so once every file exists each
  // folder is dated again; otherwise the packed tree would differ between runs.
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_directory()) Text(entry.path(), {});
  // The packed tree is returned as well, because the message-loop seeds upload it.
  const Bytes packed = Pack(tree, scratch);
  Save(out / "tree", packed);

  const fs::path empty = scratch / "nothing";
  fs::create_directories(empty);
  Save(out / "empty_folder", Pack(empty, scratch));
  // Names that climb out or are absolute, a drive letter and a stored link, beside plain ones.
  Save(out / "hostile_names", Zip(scratch, {{"ok.txt", "payload"},
                                            {"../escape.txt", "payload"},
                                            {"/absolute.txt", "payload"},
                                            {"C:/drive.txt", "payload"},
                                            {"a\\..\\..\\b.txt", "payload"},
                                            {"dir/./inner.txt", "payload"},
                                            {"link", "/etc", true},
                                            {"stored.txt", "payload", false, true}}));
  // Far more unpacked than packed: 4 MiB of zeros, then a file that must not arrive.
  Save(out / "bomb", Zip(scratch, {{"zeros.bin", std::string(4 << 20, '\0')}, {"after.txt", "late"}}));
  return packed;
}

// ---------------------------------------------------------------- account logon

Bytes Field(const std::string& text, size_t size, std::span<const uint8_t, 8> key) {
  // The text is zero-padded to the field's size, and the loop encrypts that size in 8-byte steps.
  Bytes field(size, 0);
  std::copy(text.begin(), text.end(), field.begin());
  // DES-CBC with the key as the chaining start: what the viewer does.
  const TDESKeySchedule schedule = DESSetKey(key, desEncrypt);
  std::array<uint8_t, 8> chain;
  std::copy(key.begin(), key.end(), chain.begin());
  for (size_t at = 0; at < size; at += 8) {
    // Each plaintext block is XORed with the previous ciphertext block, or with the key for the
    // first one.
    for (size_t i = 0; i < 8; ++i) field[at + i] ^= chain[i];
    const std::span<uint8_t, 8> block(field.data() + at, 8);
    DESCryptBlock(schedule, block, block);
    // The ciphertext just produced becomes the chain for the next block.
    std::copy(block.begin(), block.end(), chain.begin());
  }
  return field;
}

// The viewer's half of an exchange with the server seeded by seed.
Bytes Logon(uint64_t seed, const std::string& user, const std::string& password) {
  platform::RecordingRandom random(seed);
  // Seeded like the fuzz target's random source, this TDH draws the same group and server secret
  // only if NewGroup runs before NewPublicValue, in the same order as the exchange.
  TDH server(random);  // drawn as the exchange draws them
  server.NewGroup();
  const int64_t serverPublic = server.NewPublicValue();
  const int64_t generator = server.ReadValue(dhGenerator);
  const int64_t modulus = server.ReadValue(dhModulus);
  const int64_t secret = 123457;
  // The viewer's public value is generator^secret mod modulus, and the key is the server's public
  // value raised to the same secret, the same shared number the server derives. Both are written
  // as 8 big-endian bytes, the DES key and chaining start.
  const auto peer = Int64ToBytesBE(TDH::ModPow(generator, secret, modulus));
  const auto key = Int64ToBytesBE(TDH::ModPow(serverPublic, secret, modulus));

  Bytes input(8);
  // The seed goes first, most significant byte first, as the fuzz target rebuilds it; seed 7 gives
  // seven zero bytes and then 7.
  for (int i = 0; i < 8; ++i) input[static_cast<size_t>(i)] = static_cast<uint8_t>(seed >> (56 - 8 * i));
  input.insert(input.end(), peer.begin(), peer.end());
  const Bytes userField = Field(user, kMSLogonUserField, key);
  const Bytes passwordField = Field(password, kMSLogonPasswordField, key);
  input.insert(input.end(), userField.begin(), userField.end());
  input.insert(input.end(), passwordField.begin(), passwordField.end());
  return input;
}

void MSLogonSeeds(const fs::path& out) {
  Save(out / "accepted", Logon(7, "alice", "Tulip-42"));
  // Padding and tabs around the names let the fuzz target's check see the trimmed names the system
  // is asked with.
  Save(out / "padded_names", Logon(99, "  alice\t", "Tulip-42 "));
  Save(out / "wrong_password", Logon(7, "alice", "tulip-42"));
  Bytes large = Logon(3, "alice", "Tulip-42");
  // Bytes 8 to 15 are the viewer's public value, big-endian, so byte 12 carries bits 24 to 31.
  // Clearing bytes 8 to 11 and putting 0x80 in byte 12 makes the value 2^31 plus the original low
  // 24 bits, at or above the 2^31 bound the target checks the server's numbers against.
  large[8] = 0x00, large[9] = 0x00, large[10] = 0x00, large[11] = 0x00, large[12] = 0x80;
  Save(out / "peer_too_large", large);
  Bytes cut = Logon(5, "bob", "x");
  // Only the first 100 bytes are kept: the seed, the public value and whatever part of the
  // encrypted fields fits.
  cut.resize(100);
  Save(out / "cut_short", cut);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted, the corpus folder; anything else prints the usage and
  // returns 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  char pattern[] = "/tmp/fernhold-seeds-XXXXXX";
  // mkdtemp replaces the Xs in place, so pattern becomes the scratch folder's path.
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  // The folder-archive seeds come first because the message-loop seeds need the packed tree they
  // return.
  const Bytes archive = FolderArchiveSeeds(corpus / "folder_archive", scratch);
  MessageLoopSeeds(corpus / "message_loop", archive);
  MSLogonSeeds(corpus / "mslogon");
  // The scratch folder is removed only on this path; the early exits in Pack and Zip leave it
  // behind.
  fs::remove_all(scratch);
  return 0;
}
