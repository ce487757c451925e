/*
 * Declares the POSIX implementations of the platform's Socket, ListenSocket and Network
 * interfaces. Descriptors are held in atomics so that one thread can Shutdown or Close them while
 * another sends or receives. The listener keeps a pipe beside its socket for waking a waiting
 * thread.
 */
#pragma once
// POSIX TCP sockets. Every send uses MSG_NOSIGNAL; Shutdown (not close) wakes other threads.
#include <atomic>
#include <mutex>

#include "vncserver/platform/Socket.h"

namespace fernhold::platform {

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd);
  ~PosixSocket() override;
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Send(const uint8_t* buffer, size_t n) override;
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override;
  size_t SendPiecesNoWait(std::span<const std::span<const uint8_t>> pieces) override;
  void Shutdown() override;
  void Close() override;
  bool IsClosed() const override;
  bool PeerClosed() const override;
  int LastError() const override;
  std::string ErrorText() const override;
  std::string RemoteAddress() const override;
  void SetSendBufferSize(int bytes) override;
  void SetSendTimeout(int milliseconds) override;
  void SetReceiveTimeout(int milliseconds) override;

 private:
  void SetError(int error);
  size_t SendPiecesWith(std::span<const std::span<const uint8_t>> pieces, int flags);
  // Set to -1 once closed; each I/O call loads it once and works on that copy.
  std::atomic<int> fd_;
  // Holds only the first error; 0 means none.
  std::atomic<int> error_{0};
  mutable std::mutex shutdownMutex_;  // keeps Close from racing a Shutdown on the same number
};

class PosixListenSocket final : public ListenSocket {
 public:
  PosixListenSocket() = default;
  ~PosixListenSocket() override;
  PosixListenSocket(const PosixListenSocket&) = delete;
  PosixListenSocket& operator=(const PosixListenSocket&) = delete;

  bool Listen(int port, const std::string& address = {}) override;
  bool WaitForConnection(int timeoutMilliseconds) override;
  std::unique_ptr<Socket> Accept() override;
  void Shutdown() override;
  // Holds the errno of the last failure in Listen or Accept; unlike PosixSocket's, it is
  // overwritten on each failure.
  int LastError() const override { return error_; }
  std::string ErrorText() const override;
  int LocalPort() const override;

 private:
  std::atomic<int> fd_{-1};
  std::atomic<int> error_{0};
  // Read and write ends of the wake pipe made by Listen; -1 until then.
  int wakeFds_[2] = {-1, -1};
};

class PosixNetwork final : public Network {
 public:
  std::unique_ptr<ListenSocket> CreateListenSocket() override;
  std::unique_ptr<Socket> Connect(const std::string& host, int port,
                                  std::string& errorText) override;
};

// strerror_r wrapped; kConnectionReset and kTimedOut get their own texts.
std::string SocketErrorText(int error);

}  // namespace fernhold::platform
