#pragma once
// Winsock2 TCP sockets; error numbers are Winsock's own (kConnectionReset is WSAECONNRESET).
// Shutdown (not closesocket) wakes other threads, as on every platform: a closed handle's value
// may be handed out again at once.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vncserver/platform/Socket.h"

namespace fernhold::platform {

// A SOCKET without <winsock2.h> in the header (it is a UINT_PTR).
using SocketHandle = uintptr_t;

class Win32Socket final : public Socket {
 public:
  explicit Win32Socket(SocketHandle handle);
  ~Win32Socket() override;
  Win32Socket(const Win32Socket&) = delete;
  Win32Socket& operator=(const Win32Socket&) = delete;

  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Send(const uint8_t* buffer, size_t n) override;
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override;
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
  std::atomic<SocketHandle> handle_;
  std::atomic<int> error_{0};
  mutable std::mutex shutdownMutex_;  // keeps Close from racing a Shutdown on the same handle
};

class Win32ListenSocket final : public ListenSocket {
 public:
  Win32ListenSocket();
  ~Win32ListenSocket() override;
  Win32ListenSocket(const Win32ListenSocket&) = delete;
  Win32ListenSocket& operator=(const Win32ListenSocket&) = delete;

  bool Listen(int port, const std::string& address = {}) override;
  bool WaitForConnection(int timeoutMilliseconds) override;
  std::unique_ptr<Socket> Accept() override;
  void Shutdown() override;
  int LastError() const override { return error_; }
  std::string ErrorText() const override;
  int LocalPort() const override;

 private:
  std::atomic<SocketHandle> handle_;
  std::atomic<int> error_{0};
  void* connectionEvent_ = nullptr;  // signalled on a pending connection (WSAEventSelect)
  void* wakeEvent_ = nullptr;        // signalled by Shutdown
};

// Starts Winsock for as long as it lives (WSAStartup counts its callers).
class Win32Network final : public Network {
 public:
  Win32Network();
  ~Win32Network() override;
  Win32Network(const Win32Network&) = delete;
  Win32Network& operator=(const Win32Network&) = delete;

  // False when Winsock could not be started; every call then fails.
  bool Started() const { return started_; }
  std::unique_ptr<ListenSocket> CreateListenSocket() override;
  std::unique_ptr<Socket> Connect(const std::string& host, int port,
                                  std::string& errorText) override;

 private:
  bool started_ = false;
};

// The system's text; kConnectionReset and kTimedOut have the same texts as on other platforms.
std::string SocketErrorText(int error);

}  // namespace fernhold::platform
