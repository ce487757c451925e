#pragma once
// The wire forms of file transfer: the 12-byte header, content types, Windows paths, the date
// text, the synthesised find-data records of a listing and the per-chunk zlib streams.
// Thread-safe free functions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vncserver/base/RfbTypes.h"
#include "vncserver/platform/FileSystem.h"

namespace fernhold {

enum class FileTransferContent : uint8_t {
  ftcListRequest = 1,
  ftcListReply = 2,
  ftcDownloadRequest = 3,
  ftcDownloadHeader = 4,
  ftcFileChunk = 5,
  ftcFileEnd = 6,
  ftcAbort = 7,
  ftcUploadOffer = 8,
  ftcUploadReply = 9,
  ftcCommand = 10,
  ftcCommandReply = 11,
  ftcAccessReply = 14,
};

inline constexpr uint8_t kFileTransferMessage = kMsgFileTransfer;  // the same number both ways
inline constexpr uint32_t kFileTransferFailed = 0xFFFFFFFF;
// What a viewer's MAX_PATH buffers hold: longer paths are not accepted.
inline constexpr uint32_t kMaxListPath = 260;
inline constexpr uint32_t kMaxTransferName = 324;
inline constexpr uint32_t kChunkSize = 8192;
// A compressed chunk of a block that does not compress is a little longer than the block:
// zlib's compressBound(kChunkSize).
inline constexpr uint32_t kMaxCompressedChunk =
    kChunkSize + (kChunkSize >> 12) + (kChunkSize >> 14) + (kChunkSize >> 25) + 13;
// A folder travels as an archive whose file name starts with this.
inline constexpr std::string_view kArchiveMarker = "!DOZADUR-";

// The header: type 7, content type, parameter (low byte; the padding byte stays 0), size and
// length big-endian.
std::array<uint8_t, 12> FileTransferHeader(FileTransferContent content, uint8_t parameter,
                                           uint32_t size, uint32_t length);

// Paths on the wire are absolute Windows paths in the viewers' code page; each file system says
// what they name (platform::FileSystem::FromWirePath). These are the single-root view's.
using platform::LocalToWirePath;
using platform::WireToLocalPath;

// "MM/DD/YYYY hh:mm" of a time, read as UTC; a time before 1601 or after 9999 gives the nearest
// minute of that range.
std::string FormatDateText(platform::FileTime time);
// Reads the fields by position (a field that is no number counts 0); nothing when they make no
// valid date and time from 1601 on.
std::optional<platform::FileTime> ParseDateText(std::string_view text);

// One listing record: the first 46 + name-length bytes of a Windows find-data record, little
// endian: attributes, creation, access and write times (100 ns since 1601), size high and low,
// two reserved words, the name in the viewers' code page, its zero and one more byte.
std::vector<uint8_t> FindDataRecord(const platform::FolderEntry& entry);

// One complete zlib stream of data at the default level.
std::optional<std::vector<uint8_t>> CompressBuffer(std::span<const uint8_t> data);
enum class InflateResult { ok, invalid, tooLarge };
// Inflates one complete zlib stream into out, never holding more than maxSize bytes of it:
// invalid when data is not exactly one valid stream, tooLarge when it inflates past maxSize.
InflateResult DecompressBuffer(std::span<const uint8_t> data, size_t maxSize,
                               std::vector<uint8_t>& out);

}  // namespace fernhold
