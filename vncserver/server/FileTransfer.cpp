#include "vncserver/server/FileTransfer.h"

#include <algorithm>
#include <vector>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/base/OutMessage.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/base/Utf8Path.h"

namespace fernhold {

namespace fs = std::filesystem;
using enum FileTransferContent;

namespace {

constexpr uint16_t kListFolder = 1;
constexpr uint16_t kListDrives = 2;
constexpr uint8_t kReplyFolderPart = 1;
constexpr uint8_t kReplyEnd = 0;
constexpr uint8_t kReplyDrives = 3;
constexpr uint16_t kCreateFolder = 1;
constexpr uint16_t kDeleteFile = 4;
constexpr uint16_t kRename = 5;
constexpr uint32_t kChunkNoData = 2;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The wire form of a special folder: trimmed, ending in "\"; empty when there is none.
std::string SpecialFolderWirePath(platform::FileSystem& fsys, platform::SpecialFolder which) {
  const fs::path folder = fsys.SpecialFolderPath(which);
  if (folder.empty()) return {};
  std::string wire = fsys.ToWirePath(folder);
  const size_t first = wire.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  wire = wire.substr(first, wire.find_last_not_of(' ') - first + 1);
  if (wire.back() != '\\') wire += '\\';
  return wire;
}

// An archive received for a folder: its file name starts with the marker and has room for a
// folder name before ".zip".
std::optional<fs::path> ArchiveTarget(const fs::path& archive) {
  const std::string name = Utf8FromPath(archive.filename());
  if (name.rfind(kArchiveMarker, 0) != 0 || name.size() <= kArchiveMarker.size() + 4) {
    return std::nullopt;
  }
  return archive.parent_path() /
         PathFromUtf8(name.substr(kArchiveMarker.size(), name.size() - kArchiveMarker.size() - 4));
}

}  // namespace

TFileTransfer::TFileTransfer(FileTransferHost& host, platform::FileSystem& fs)
    : host_(host), fs_(fs) {}

TFileTransfer::~TFileTransfer() {
  FinishUpload(false);
  DropPendingDownload();
  DownloadHandle_.reset();
  std::error_code ec;
  if (!downloadArchive_.empty()) fs::remove(downloadArchive_, ec);
  if (!tempFolder_.empty()) fs::remove_all(tempFolder_, ec);
}

void TFileTransfer::HandleFileTransfer(const uint8_t* record) {
  // Bytes 2 and 3 together are the parameter, least significant first.
  const auto parameter = static_cast<uint16_t>(record[2] | (record[3] << 8));
  const uint32_t size = ReadBE32(record + 4);
  const uint32_t length = ReadBE32(record + 8);
  switch (static_cast<FileTransferContent>(record[1])) {
    case ftcListRequest:
      if (parameter == kListFolder)
        ListFolder(length);
      else if (parameter == kListDrives)
        ListDrives();
      break;
    case ftcDownloadRequest:
      HandleDownloadRequest(size, length);
      break;
    case ftcDownloadHeader:
      HandleDownloadAnswer(size);
      break;
    case ftcFileChunk:
      HandleFileChunk(length, size);
      break;
    case ftcFileEnd:
      FinishUpload(true);
      break;
    case ftcAbort:
      if (Sending_.load())
        AbortTransfer_ = true;  // the pump ends it with ftcAbort
      else if (Receiving_)
        FinishUpload(false);
      else
        AnswerAccessQuery();
      break;
    case ftcUploadOffer:
      HandleUploadOffer(size, length);
      break;
    case ftcCommand:
      FileCommand(parameter, length);
      break;
    default:
      break;  // only the record is consumed
  }
}

// ---------------------------------------------------------------- listings and commands

void TFileTransfer::AnswerAccessQuery() {
  Reply(ftcAccessReply, 0, host_.FileTransferEnabled() ? 1 : kFileTransferFailed);
}

void TFileTransfer::ListFolder(uint32_t length) {
  if (length > kMaxListPath) {
    host_.SkipBytes(length);
    return;
  }
  auto request = ReadData(length);
  if (!request) return;
  std::string path = *request;
  if (!host_.FileTransferEnabled()) {
    Reply(ftcListReply, kReplyFolderPart, 0);
    return;
  }
  // Special names stand for the user's folders; whatever follows the name is dropped.
  if (StartsWithNoCase(path, "My Documents")) {
    path = SpecialFolderWirePath(fs_, platform::SpecialFolder::Documents);
  } else if (StartsWithNoCase(path, "Desktop")) {
    path = SpecialFolderWirePath(fs_, platform::SpecialFolder::Desktop);
  } else if (StartsWithNoCase(path, "Network Favorites")) {
    path = SpecialFolderWirePath(fs_, platform::SpecialFolder::NetworkFavorites);
  }

  // The search is for path + "*": a folder's contents, or the names in a folder that begin
  // with the path's last part. An empty path names no folder.
  const std::vector<platform::FolderEntry> entries =
      path.empty() ? std::vector<platform::FolderEntry>{} : fs_.FindEntries(path);
  if (entries.empty()) {
    Reply(ftcListReply, kReplyFolderPart, 0);
    return;
  }
  OutMessage message(host_.DSMActive());
  Append(message, ftcListReply, kReplyFolderPart, 0, path);
  for (const platform::FolderEntry& entry : entries) {
    const std::vector<uint8_t> record = FindDataRecord(entry);
    Append(message, ftcListReply, kReplyFolderPart, 0,
           std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  }
  Append(message, ftcListReply, kReplyEnd, 0, {});
  host_.QueueMessage(std::move(message));
}

void TFileTransfer::ListDrives() {
  if (!host_.FileTransferEnabled()) {
    Reply(ftcListReply, kReplyDrives, 0);
    return;
  }
  Reply(ftcListReply, kReplyDrives, 0, fs_.DriveList());
}

void TFileTransfer::FileCommand(uint16_t parameter, uint32_t length) {
  if ((parameter != kCreateFolder && parameter != kDeleteFile && parameter != kRename) ||
      length > kMaxListPath) {
    host_.SkipBytes(length);
    return;
  }
  const auto name = ReadData(length);
  if (!name) return;
  // A rename names old and new path around a "*"; without one there is no answer.
  if (parameter == kRename && name->find('*') == std::string::npos) return;
  const bool ok = host_.FileTransferEnabled() && RunCommand(parameter, *name);
  Reply(ftcCommandReply, parameter == kCreateFolder ? 4 : 7, ok ? 0 : kFileTransferFailed, *name);
}

bool TFileTransfer::RunCommand(uint16_t parameter, const std::string& name) {
  std::error_code ec;
  if (parameter == kCreateFolder) {
    const auto local = fs_.FromWirePath(name);
    return local && fs::create_directory(*local, ec) && !ec;
  }
  if (parameter == kDeleteFile) {
    // Files only, as on Windows: a folder is not deleted by this command.
    const auto local = fs_.FromWirePath(name);
    return local && !fs::is_directory(fs::symlink_status(*local, ec)) && fs::remove(*local, ec);
  }
  const size_t star = name.find('*');
  const auto from = fs_.FromWirePath(name.substr(0, star));
  const auto to = fs_.FromWirePath(name.substr(star + 1));
  if (!from || !to || from->empty() || to->empty()) return false;
  // A move never replaces what exists at the new name.
  if (!fs::exists(fs::symlink_status(*from, ec)) || fs::exists(fs::symlink_status(*to, ec))) {
    return false;
  }
  fs::rename(*from, *to, ec);
  if (ec == std::errc::cross_device_link && fs::is_regular_file(fs::symlink_status(*from))) {
    // Another file system: a file is copied with its date and the original removed.
    ec.clear();
    const auto written = fs::last_write_time(*from, ec);
    if (!ec && fs::copy_file(*from, *to, ec) && !ec) {
      fs::last_write_time(*to, written, ec);
      if (!fs::remove(*from, ec) || ec) {
        fs::remove(*to, ec);
        return false;
      }
      return true;
    }
    return false;
  }
  return !ec;
}

// ---------------------------------------------------------------- downloads

void TFileTransfer::HandleDownloadRequest(uint32_t size, uint32_t length) {
  if (length > kMaxTransferName) {
    host_.SkipBytes(length);
    return;
  }
  const auto request = ReadData(length);
  if (!request) return;
  auto refuse = [&](const std::string& name) {
    OutMessage message(host_.DSMActive());
    Append(message, ftcDownloadHeader, 0, kFileTransferFailed, name);
    const uint8_t high[4] = {};
    message.WriteBuffer(high);
    host_.QueueMessage(std::move(message));
  };
  // One download at a time, from its header on: a second one must not take over the open file.
  if (!host_.FileTransferEnabled() || downloadPending_ || Sending_.load()) {
    refuse(*request);
    return;
  }

  PreparedPath prepared = PrepareDownloadPath(*request);
  std::optional<platform::FileInfo> info;
  if (prepared.local) info = fs_.Stat(*prepared.local);
  // Files that hold data only: a pipe, a device or a file the kernel makes up could block the
  // session or never end. A size whose low part is 0xFFFFFFFF cannot be told apart from a
  // refusal.
  if (info && info->HoldsData() && static_cast<uint32_t>(info->size) != kFileTransferFailed) {
    DownloadHandle_ = fs_.OpenForReading(*prepared.local);
  }
  if (!DownloadHandle_) {
    if (prepared.archive) {
      std::error_code ec;
      fs::remove(*prepared.local, ec);
    }
    refuse(prepared.wire);
    return;
  }
  DownloadPath_ = prepared.wire + "," + FormatDateText(info->writeTime);
  downloadArchive_ = prepared.archive ? *prepared.local : fs::path();
  downloadLeft_ = info->size;
  CompressDownload_ = size == 1;
  downloadPending_ = true;

  OutMessage message(host_.DSMActive());
  Append(message, ftcDownloadHeader, 0, static_cast<uint32_t>(info->size), DownloadPath_);
  uint8_t high[4];
  WriteLE32(high, static_cast<uint32_t>(info->size >> 32));  // least significant byte first
  message.WriteBuffer(high);
  host_.QueueMessage(std::move(message));
}

TFileTransfer::PreparedPath TFileTransfer::PrepareDownloadPath(std::string path) {
  // A folder shown as "[ name ]" is the folder name.
  if (const size_t open = path.find("[ "); open != std::string::npos) {
    const size_t close = path.find(" ]", open + 2);
    const size_t end = close == std::string::npos ? path.size() : close;
    path = path.substr(0, open) + path.substr(open + 2, end - open - 2);
  }
  PreparedPath prepared{path, fs_.FromWirePath(path), false};
  if (!prepared.local) return prepared;
  const auto info = fs_.Stat(*prepared.local);
  if (!info || !info->isDirectory) return prepared;

  // A folder named with a final separator is the folder itself.
  fs::path folder = *prepared.local;
  while (folder.filename().empty() && folder != folder.root_path()) folder = folder.parent_path();
  const fs::path temp = TempFolder();
  if (temp.empty()) return {path, std::nullopt, false};
  fs::path name(kArchiveMarker);
  name += folder.filename();
  name += ".zip";
  const fs::path archive = temp / name;
  // An archive that cannot be made is not there, and the download is refused under its name.
  CreateFolderArchive(folder, archive, fs_, host_.MaxFolderArchiveBytes());
  return {fs_.ToWirePath(archive), archive, true};
}

void TFileTransfer::HandleDownloadAnswer(uint32_t size) {
  if (!downloadPending_) return;  // an answer to no header
  if (size == kFileTransferFailed) {
    DropPendingDownload();
    return;
  }
  downloadPending_ = false;
  EndReached_ = false;
  AbortTransfer_ = false;
  Sending_.store(true);
  host_.SetSending(true);
}

void TFileTransfer::DropPendingDownload() {
  if (!downloadPending_) return;
  downloadPending_ = false;
  DownloadHandle_.reset();
  // A refused folder leaves no archive behind either.
  std::error_code ec;
  if (!downloadArchive_.empty()) fs::remove(downloadArchive_, ec);
  downloadArchive_.clear();
}

void TFileTransfer::SendFileChunk() {
  if (!Sending_.load()) return;
  if (!host_.FileTransferEnabled()) AbortTransfer_ = true;
  if (EndReached_ || AbortTransfer_.load()) {
    FinishDownload();
    return;
  }
  uint8_t buffer[kChunkSize];
  const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, downloadLeft_));
  const size_t n = want == 0 ? 0 : std::fread(buffer, 1, want, DownloadHandle_.get());
  downloadLeft_ -= n;
  if (std::ferror(DownloadHandle_.get())) AbortTransfer_ = true;  // bytes read still go out
  if (n == 0) {
    if (!AbortTransfer_.load()) EndReached_ = true;  // the next turn sends ftcFileEnd
    return;
  }
  const std::span<const uint8_t> data(buffer, n);
  std::optional<std::vector<uint8_t>> compressed;
  if (CompressDownload_) {
    compressed = CompressBuffer(data);
    if (!compressed) {
      AbortTransfer_ = true;
      return;
    }
  }
  const std::span<const uint8_t> chunk = compressed ? std::span<const uint8_t>(*compressed) : data;
  OutMessage message(host_.DSMActive());
  const auto header =
      FileTransferHeader(ftcFileChunk, 0, compressed ? 1 : 0, static_cast<uint32_t>(chunk.size()));
  message.WriteMessage(header, kFileTransferMessage);
  message.WriteBuffer(chunk);
  host_.QueueMessage(std::move(message));
}

void TFileTransfer::FinishDownload() {
  if (!Sending_.load()) return;
  Reply(AbortTransfer_.load() ? ftcAbort : ftcFileEnd, 0, 0);
  DownloadHandle_.reset();
  std::error_code ec;
  if (!downloadArchive_.empty()) fs::remove(downloadArchive_, ec);
  downloadArchive_.clear();
  // The host's mark first: once Sending_ is clear the session thread may start another
  // download, whose SetSending(true) must not be undone.
  host_.SetSending(false);
  Sending_.store(false);
}

// ---------------------------------------------------------------- uploads

void TFileTransfer::HandleUploadOffer(uint32_t size, uint32_t length) {
  if (length > kMaxTransferName) {
    host_.SkipBytes(length);
    host_.SkipBytes(4);
    return;
  }
  const auto name = ReadData(length);
  uint8_t high[4] = {};
  host_.ReadExact(high, sizeof high);
  if (!name || host_.SocketFailed()) return;
  const uint64_t total = (uint64_t{ReadBE32(high)} << 32) | size;  // most significant first
  const size_t comma = name->find(',');
  const std::string path = comma == std::string::npos ? std::string() : name->substr(0, comma);
  const std::string date = comma == std::string::npos ? std::string() : name->substr(comma + 1);

  // One upload at a time: a second offer must not take over the open file.
  fs::path local;
  File file;
  if (host_.FileTransferEnabled() && !Receiving_ && !path.empty()) {
    file = OpenUpload(path, total, local);
  }
  Reply(ftcUploadReply, 0, file ? 0 : kFileTransferFailed, path);
  if (!file) return;
  // Unbuffered, so a failed write is seen at once and the received length is exact.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  UploadHandle_ = std::move(file);
  UploadPath_ = path;
  UploadDate_ = date;
  uploadLocal_ = local;
  uploadWritten_ = 0;
  uploadSize_ = total;
  Receiving_ = true;
}

TFileTransfer::File TFileTransfer::OpenUpload(const std::string& path, uint64_t total,
                                              fs::path& local) {
  const auto target = fs_.FromWirePath(path);
  if (!target || target->empty()) return nullptr;
  local = *target;
  const auto existing = fs_.Stat(local);
  const fs::path folder = local.parent_path().empty() ? fs::path(".") : local.parent_path();
  const auto free = fs_.FreeSpace(folder);
  // Space is checked before anything is created, so a refusal leaves no file behind. Only
  // files that hold data are written: a pipe or device could block the session, and a file
  // the kernel makes up could change the running system.
  if ((existing && !existing->HoldsData()) || (free && *free < total)) return nullptr;
  // An existing file is not emptied: FinishUpload cuts it to the received length.
  return fs_.OpenForWriting(local, false);
}

void TFileTransfer::HandleFileChunk(uint32_t length, uint32_t size) {
  const uint32_t onWire = size == kChunkNoData ? 0 : length;
  if (!Receiving_) {
    host_.SkipBytes(onWire);
    return;
  }
  if (TraceVerbose()) TraceMessage(std::to_string(length));
  if (size == kChunkNoData) {
    TraceMessage("lareadyhere");
    return;
  }
  // A chunk that cannot be taken would leave a gap in the file: the upload ends with what
  // arrived before it. Compressed chunks of data that does not compress may exceed a block.
  const uint32_t limit = size == 0 ? kChunkSize : kMaxCompressedChunk;
  if (length > limit || !host_.FileTransferEnabled()) {
    host_.SkipBytes(onWire);
    FinishUpload(false);
    return;
  }
  const auto data = ReadData(length);
  if (!data) return;  // the session ends; the destructor keeps what arrived
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  std::vector<uint8_t> inflated;
  if (size != 0) {
    const InflateResult result = DecompressBuffer(bytes, kChunkSize, inflated);
    if (result == InflateResult::invalid) {
      TraceMessage("Invalid compressed chunk, closing the session");
      FinishUpload(false);
      host_.CloseSession();
      return;
    }
    // A chunk holds one block of the file: more is not a chunk, and taking it would bypass the
    // free-space check of the offer.
    if (result == InflateResult::tooLarge) {
      FinishUpload(false);
      return;
    }
    bytes = inflated;
  }
  if (bytes.size() > uploadSize_ - uploadWritten_) {
    FinishUpload(false);  // more than was offered, so more than the space was checked for
    return;
  }
  const size_t written =
      bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), UploadHandle_.get());
  uploadWritten_ += written;
  if (written != bytes.size()) {
    FinishUpload(false);
    return;
  }
  TraceMessage("End Receive File Chunk");
}

void TFileTransfer::FinishUpload(bool complete) {
  if (!Receiving_) return;
  Receiving_ = false;
  std::error_code ec;
  std::fclose(UploadHandle_.release());
  // The file ends where the last write ended, also when it was longer before.
  fs::resize_file(uploadLocal_, uploadWritten_, ec);
  // Times are set after closing, so nothing written later can change them.
  if (const auto time = ParseDateText(UploadDate_)) fs_.SetFileTimes(uploadLocal_, *time, *time);
  if (!complete) return;
  const auto target = ArchiveTarget(uploadLocal_);
  if (!target) return;
  const std::string folder = target->filename().string();
  if (folder != "." && folder != ".." &&
      !ExtractFolderArchive(uploadLocal_, *target, fs_, host_.MaxFolderArchiveBytes())) {
    TraceMessage("Archive not fully unpacked: " + uploadLocal_.string());
  }
  fs::remove(uploadLocal_, ec);
}

// ---------------------------------------------------------------- helpers

std::optional<std::string> TFileTransfer::ReadData(uint32_t length) {
  std::string data(length, '\0');
  if (length > 0) host_.ReadExact(data.data(), length);
  if (host_.SocketFailed()) return std::nullopt;
  return data;
}

void TFileTransfer::Append(OutMessage& message, FileTransferContent content, uint8_t parameter,
                           uint32_t size, std::string_view data) {
  const auto header =
      FileTransferHeader(content, parameter, size, static_cast<uint32_t>(data.size()));
  message.WriteMessage(header, kFileTransferMessage);
  // An empty item is no unit at all: the viewer reads nothing for it.
  if (!data.empty()) {
    message.WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
}

void TFileTransfer::Reply(FileTransferContent content, uint8_t parameter, uint32_t size,
                          std::string_view data) {
  OutMessage message(host_.DSMActive());
  Append(message, content, parameter, size, data);
  host_.QueueMessage(std::move(message));
}

fs::path TFileTransfer::TempFolder() {
  if (tempFolder_.empty()) tempFolder_ = fs_.CreatePrivateTempFolder();
  return tempFolder_;
}

}  // namespace fernhold
