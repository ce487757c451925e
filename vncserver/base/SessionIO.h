#pragma once
// A session's byte I/O as the protocol extensions see it (logon exchange, file transfer).
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vncserver/base/OutMessage.h"

namespace fernhold {

class SessionIO {
 public:
  virtual ~SessionIO() = default;
  // Session thread. Reads exactly n plain bytes (one stream-plugin unit), or stops at the
  // first socket error, which SocketFailed then reports.
  virtual void ReadExact(void* buffer, size_t n) = 0;
  // Session thread, during the handshake only (before the update sender runs).
  virtual void WriteBuffer(const void* buffer, size_t n) = 0;
  // Any thread.
  virtual bool SocketFailed() const = 0;
  virtual bool DSMActive() const = 0;
  // Session thread. Drops n incoming bytes that belong to a refused request so the stream
  // stays in step: in bounded pieces, or with a stream plugin as its one unit (a unit over
  // 16 MiB closes the session).
  virtual void SkipBytes(uint64_t n) = 0;
  // Any thread. Queues one whole message; the session's writer sends it. Never blocks on the
  // viewer.
  virtual void QueueMessage(OutMessage message) = 0;
  // Any thread: ends the session (its socket is shut; the session thread then ends).
  virtual void CloseSession() = 0;
};

// What file transfer needs beyond the byte I/O.
class FileTransferHost : public SessionIO {
 public:
  // Any thread: the server's FileTransfer property, read when needed.
  virtual bool FileTransferEnabled() const = 0;
  // Any thread: the most a folder archive may hold, packed or unpacked (the server's
  // MaxFolderArchiveBytes).
  virtual uint64_t MaxFolderArchiveBytes() const = 0;
  // SendLock: guards the transfer state (and the session's dirty rectangles and request).
  // Never take CaptureLock or the ClientList lock while holding it.
  virtual std::mutex& SendLock() = 0;
  // Any thread: while set, the update sender runs the download pump instead of updates.
  virtual void SetSending(bool sending) = 0;
};

}  // namespace fernhold
