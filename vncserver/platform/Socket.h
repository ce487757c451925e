#pragma once
// Blocking TCP sockets. Only the owning thread closes a socket; other threads call Shutdown,
// which wakes a blocked receive or send without freeing the handle.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fernhold::platform {

// The error a receive of zero bytes leaves behind ("connection reset").
constexpr int kConnectionReset = 10054;
constexpr int kTimedOut = 10060;

class Socket {
 public:
  virtual ~Socket() = default;
  // Session thread only. Receives at most n bytes; returns the count, or 0 after setting the
  // socket's error (orderly close gives kConnectionReset).
  virtual size_t Receive(uint8_t* buffer, size_t n) = 0;
  // Writer thread only. Sends at most n bytes; returns the count, or 0 after setting the error.
  virtual size_t Send(const uint8_t* buffer, size_t n) = 0;
  // Writer thread only. Sends the pieces, in order, in one call where the platform gathers
  // (fewer calls, segments and wake-ups of the peer than one Send per piece); may send only a
  // leading part. At least one piece holds a byte. Returns the count, or 0 after setting the
  // error.
  virtual size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) = 0;
  // Like SendPieces, but hands over only what the network takes at once: 0 with no error set
  // when nothing fits now. For a thread that answers the peer on the side and must not wait on
  // it (while the writer is not writing). Sockets that never wait keep this default.
  virtual size_t SendPiecesNoWait(std::span<const std::span<const uint8_t>> pieces) {
    return SendPieces(pieces);
  }
  // Thread-safe: ends both directions so that blocked calls return.
  virtual void Shutdown() = 0;
  // Owner only: ends the connection gracefully (what was sent still arrives, then the peer
  // sees the end) and releases the handle. Later sends and receives fail at once.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Thread-safe: the peer has ended the connection (closed or reset), whatever it sent first;
  // nothing is read. For a host that waits on a user while the session thread does not read.
  virtual bool PeerClosed() const { return false; }
  // 0 when no error happened. Thread-safe.
  virtual int LastError() const = 0;
  virtual std::string ErrorText() const = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual void SetSendBufferSize(int bytes) = 0;
  // 0 waits forever. A receive that times out sets kTimedOut.
  virtual void SetReceiveTimeout(int milliseconds) = 0;
  // A send that can hand nothing to the network for this long fails with kTimedOut (the peer
  // reads nothing); 0 waits forever. Sockets with nothing to wait for may ignore it.
  virtual void SetSendTimeout(int milliseconds) { (void)milliseconds; }
};

// Sends all n bytes, or stops at the first error; true when everything went out. Writer thread.
inline bool SendAll(Socket& socket, const uint8_t* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const size_t w = socket.Send(data + sent, n - sent);
    if (w == 0) return false;
    sent += w;
  }
  return true;
}

// Sends every piece whole, in order, or stops at the first error; true when everything went out.
// Writer thread.
inline bool SendAllPieces(Socket& socket, std::span<const std::span<const uint8_t>> pieces) {
  std::vector<std::span<const uint8_t>> rest;
  for (const auto& piece : pieces)
    if (!piece.empty()) rest.push_back(piece);
  size_t first = 0;
  while (first < rest.size()) {
    size_t w = socket.SendPieces(std::span(rest).subspan(first));
    if (w == 0) return false;
    while (first < rest.size() && w >= rest[first].size()) w -= rest[first++].size();
    if (w > 0) rest[first] = rest[first].subspan(w);
  }
  return true;
}

class ListenSocket {
 public:
  virtual ~ListenSocket() = default;
  // Binds port on address (numeric, IPv4 or IPv6), or on every address of both families when
  // address is empty, and listens with the largest backlog; false with ErrorText() set.
  virtual bool Listen(int port, const std::string& address = {}) = 0;
  // Waits up to timeout for a connection; true when one is ready.
  virtual bool WaitForConnection(int timeoutMilliseconds) = 0;
  virtual std::unique_ptr<Socket> Accept() = 0;
  // Thread-safe; makes WaitForConnection return.
  virtual void Shutdown() = 0;
  virtual int LastError() const = 0;
  virtual std::string ErrorText() const = 0;
  // The bound port (useful with port 0).
  virtual int LocalPort() const = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual std::unique_ptr<ListenSocket> CreateListenSocket() = 0;
  // Connects out; on failure returns null and sets errorText.
  virtual std::unique_ptr<Socket> Connect(const std::string& host, int port,
                                          std::string& errorText) = 0;
};

}  // namespace fernhold::platform
