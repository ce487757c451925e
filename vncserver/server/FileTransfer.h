#pragma once
// File transfer of one session: listings, file commands, downloads pumped by the update
// sender, uploads, and folders as zip archives.
//
// Threads: the session thread calls HandleFileTransfer; the update sender calls SendFileChunk.
// A download's file belongs to the session thread until the viewer accepts it and to the pump
// from then until the pump finishes it (Sending); the atomic mark hands it over, so no file
// work happens under SendLock, which the capture thread waits for.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vncserver/platform/FileSystem.h"
#include "vncserver/server/FileTransferWire.h"
#include "vncserver/base/SessionIO.h"

namespace fernhold {

class OutMessage;

class TFileTransfer {
 public:
  // Session thread.
  TFileTransfer(FileTransferHost& host, platform::FileSystem& fs);
  // Session thread, after the update sender has ended: an upload in progress keeps what
  // arrived (cut, dated, closed); open files are closed and temporary archives removed.
  ~TFileTransfer();
  TFileTransfer(const TFileTransfer&) = delete;
  TFileTransfer& operator=(const TFileTransfer&) = delete;

  // Session thread: one file-transfer message; record is its 12-byte fixed part, already read.
  // Reads the data that follows the record itself.
  void HandleFileTransfer(const uint8_t* record);
  // Update-sender thread, while the host's Sending is set: one turn of the download pump
  // (queues at most one message).
  void SendFileChunk();

 private:
  using File = platform::FileHandle;
  struct PreparedPath {
    std::string wire;  // the name announced to the viewer
    std::optional<std::filesystem::path> local;
    bool archive = false;  // a temporary archive of a folder
  };

  // Listings and commands.
  void ListFolder(uint32_t length);
  void ListDrives();
  void FileCommand(uint16_t parameter, uint32_t length);
  bool RunCommand(uint16_t parameter, const std::string& name);
  void AnswerAccessQuery();
  // Downloads.
  void HandleDownloadRequest(uint32_t size, uint32_t length);
  PreparedPath PrepareDownloadPath(std::string path);
  void HandleDownloadAnswer(uint32_t size);
  void FinishDownload();
  void DropPendingDownload();
  // Uploads.
  void HandleUploadOffer(uint32_t size, uint32_t length);
  // The offered file opened for writing (local becomes its path); null to refuse the offer.
  File OpenUpload(const std::string& path, uint64_t total, std::filesystem::path& local);
  void HandleFileChunk(uint32_t length, uint32_t size);
  // complete: the viewer ended the upload; otherwise it failed or was aborted, and a received
  // archive is kept as it is instead of being unpacked.
  void FinishUpload(bool complete);

  // One data item of the request (one read); nothing when the socket failed.
  std::optional<std::string> ReadData(uint32_t length);
  void Append(OutMessage& message, FileTransferContent content, uint8_t parameter, uint32_t size,
              std::string_view data);
  void Reply(FileTransferContent content, uint8_t parameter, uint32_t size,
             std::string_view data = {});
  std::filesystem::path TempFolder();

  FileTransferHost& host_;
  platform::FileSystem& fs_;
  std::filesystem::path tempFolder_;  // created with the first folder download

  // Download. The session thread owns these while !Sending_, the pump while Sending_.
  std::string DownloadPath_;
  File DownloadHandle_;
  uint64_t downloadLeft_ = 0;  // of the announced size: a file that grows is not followed
  std::filesystem::path downloadArchive_;  // the temporary archive to delete, if any
  bool CompressDownload_ = false;
  bool EndReached_ = false;
  bool downloadPending_ = false;  // header sent, answer awaited (session thread)
  std::atomic<bool> Sending_{false};
  // Set by the session thread (the viewer's abort) or the pump (a read failure).
  std::atomic<bool> AbortTransfer_{false};

  // Upload (session thread only).
  std::string UploadPath_;
  std::filesystem::path uploadLocal_;
  std::string UploadDate_;
  File UploadHandle_;
  uint64_t uploadWritten_ = 0;
  uint64_t uploadSize_ = 0;  // offered; the free space was checked for no more
  bool Receiving_ = false;
};

}  // namespace fernhold
