#pragma once
// The viewer's side of file transfer over a TestViewer: requests, replies, and whole
// downloads and uploads that stream through a sink or from a file, so large files never sit in
// memory. Framebuffer updates met while waiting for a reply are applied and counted. And a
// fixture with a real server.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TestViewer.h"
#include "vncserver/server/tests/FileTransferTestHost.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {

// A real server that serves file transfer, one viewer through the handshake, and a folder to
// work in.
class FileTransferServerFixture : public ServerTest {
 protected:
  void SetUp() override {
    server_->FileTransfer = true;
    Start();
    viewer_ = Connect();
  }
  platform::FileTime WriteTime(const std::filesystem::path& p) {
    return fileSystem_.Stat(p)->writeTime;
  }
  // The path as this system's viewers write it.
  std::string Wire(const std::filesystem::path& p) { return fileSystem_.ToWirePath(p); }

  ScopedTempFolder folder_{"ft-server"};
  const std::filesystem::path root_ = folder_.path();
  std::unique_ptr<TestViewer> viewer_;
};

inline bool SendFileTransfer(TestViewer& viewer, FileTransferContent content, uint16_t parameter,
                             uint32_t size, std::string_view data = {},
                             std::optional<uint32_t> length = std::nullopt) {
  const std::vector<uint8_t> record =
      Record(content, parameter, size, length ? *length : static_cast<uint32_t>(data.size()));
  // The data is one item (one unit with a stream plugin); none when empty.
  std::vector<std::span<const uint8_t>> tails;
  if (!data.empty()) tails.emplace_back(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return viewer.SendMessage(record, tails);
}

// The next file-transfer message; updates before it are applied and added to *updates.
inline std::optional<Reply> ReadFileTransfer(TestViewer& viewer, int* updates = nullptr,
                                             int timeoutMs = TestViewer::kTimeoutMs) {
  for (;;) {
    const int type = viewer.ReadMessage(timeoutMs);
    if (type == rfb::kFramebufferUpdate) {
      if (updates) ++*updates;
      continue;
    }
    if (type != kFileTransferMessage) return std::nullopt;
    const auto head = viewer.ReadExactly(11, timeoutMs);
    if (!head) return std::nullopt;
    Reply r;
    r.content = (*head)[0];
    r.parameter = (*head)[1];
    r.size = ReadBE32(&(*head)[3]);
    r.length = ReadBE32(&(*head)[7]);
    if (r.length > 0) {
      const auto data = viewer.ReadExactly(r.length, timeoutMs);
      if (!data) return std::nullopt;
      r.data.assign(data->begin(), data->end());
    }
    if (r.Content() == FileTransferContent::ftcDownloadHeader) {
      const auto high = viewer.ReadExactly(4, timeoutMs);
      if (!high) return std::nullopt;
      r.high = *high;
    }
    return r;
  }
}

struct DownloadResult {
  Reply header;
  Reply end;           // ftcFileEnd or ftcAbort
  uint64_t bytes = 0;  // file bytes received (after inflating)
  int chunks = 0;
  int updatesDuring = 0;  // updates between the acceptance and the end
  bool inflateFailed = false;
};

// Requests wirePath, accepts it, and passes every chunk's file bytes to sink. Nothing when the
// viewer loses the connection or the server refuses (then header still tells why).
inline std::optional<DownloadResult> Download(TestViewer& viewer, const std::string& wirePath,
                                              bool compressed,
                                              const std::function<void(std::string_view)>& sink,
                                              const std::function<void()>& afterAccept = {}) {
  DownloadResult result;
  if (!SendFileTransfer(viewer, FileTransferContent::ftcDownloadRequest, 0, compressed ? 1 : 0,
                        wirePath)) {
    return std::nullopt;
  }
  const auto header = ReadFileTransfer(viewer);
  if (!header || header->Content() != FileTransferContent::ftcDownloadHeader) return std::nullopt;
  result.header = *header;
  if (header->size == kFileTransferFailed) return result;
  if (!SendFileTransfer(viewer, FileTransferContent::ftcDownloadHeader, 0, 0)) return std::nullopt;
  if (afterAccept) afterAccept();
  std::string inflated(kChunkSize, '\0');
  for (;;) {
    const auto r = ReadFileTransfer(viewer, &result.updatesDuring);
    if (!r) return std::nullopt;
    if (r->Content() != FileTransferContent::ftcFileChunk) {
      result.end = *r;
      return result;
    }
    ++result.chunks;
    std::string_view data = r->data;
    if (r->size == 1) {
      uLongf n = inflated.size();
      if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n,
                     reinterpret_cast<const Bytef*>(r->data.data()), r->data.size()) != Z_OK) {
        result.inflateFailed = true;
      }
      data = std::string_view(inflated.data(), n);
    }
    result.bytes += data.size();
    sink(data);
  }
}

// Offers source as wireName (path, comma, date) and sends it in 8192-byte chunks, compressed
// or plain, then ftcFileEnd; waits for the access answer so the upload is finished when this
// returns. The server's reply to the offer, or nothing on a connection failure.
inline std::optional<Reply> Upload(TestViewer& viewer, const std::string& wireName,
                                   const std::filesystem::path& source, bool compressed) {
  const uint64_t size = std::filesystem::file_size(source);
  const std::vector<uint8_t> offer =
      Record(FileTransferContent::ftcUploadOffer, 0, static_cast<uint32_t>(size),
             static_cast<uint32_t>(wireName.size()));
  uint8_t high[4];
  WriteBE32(high, static_cast<uint32_t>(size >> 32));
  // The name and the size's high half are two items.
  if (!viewer.SendMessage(offer, {std::span(reinterpret_cast<const uint8_t*>(wireName.data()),
                                            wireName.size()),
                                  std::span<const uint8_t>(high, 4)})) {
    return std::nullopt;
  }
  const auto reply = ReadFileTransfer(viewer);
  if (!reply || reply->size != 0) return reply;

  std::ifstream in(source, std::ios::binary);
  std::vector<char> block(kChunkSize);
  std::vector<uint8_t> packed(compressBound(kChunkSize));
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    std::string_view chunk(block.data(), n);
    if (compressed) {
      uLongf length = packed.size();
      compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(block.data()), n,
                Z_DEFAULT_COMPRESSION);
      chunk = std::string_view(reinterpret_cast<const char*>(packed.data()), length);
    }
    if (!SendFileTransfer(viewer, FileTransferContent::ftcFileChunk, 0, compressed ? 1 : 0,
                          chunk)) {
      return std::nullopt;
    }
  }
  if (!SendFileTransfer(viewer, FileTransferContent::ftcFileEnd, 0, 0)) return std::nullopt;
  // The session handles messages in order: once the access query is answered the upload
  // (and any unpacking) is done.
  if (!SendFileTransfer(viewer, FileTransferContent::ftcAbort, 0, 0)) return std::nullopt;
  const auto access = ReadFileTransfer(viewer, nullptr, 60000);
  if (!access || access->Content() != FileTransferContent::ftcAccessReply) return std::nullopt;
  return reply;
}

}  // namespace fernhold::test
