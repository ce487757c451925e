#pragma once
// A viewer in a browser: its RFB stream travels in WebSocket frames over the HTTP connection.
// WebSocketSocket is the platform socket a session reads and writes, so a browser viewer is an
// ordinary session of the server, without a second connection through the RFB port.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(const std::string& key);

// Close codes a peer is told before the connection ends.
constexpr uint16_t kWsCloseNormal = 1000;
constexpr uint16_t kWsCloseProtocolError = 1002;
constexpr uint16_t kWsCloseTooBig = 1009;

// A frame as a server sends it (never masked), in one piece.
std::vector<uint8_t> WebSocketFrame(uint8_t opcode, const uint8_t* payload, size_t n);

class WebSocketSocket final : public platform::Socket {
 public:
  // A data frame larger than this ends the connection (close code 1009).
  static constexpr uint64_t kMaxFrame = uint64_t{16} << 20;

  explicit WebSocketSocket(std::unique_ptr<platform::Socket> inner);
  ~WebSocketSocket() override;

  // The payload of data frames, in order; pongs are dropped on the way. A ping is answered at
  // once when the writer is not writing (with only what the network takes without waiting),
  // else right after the writer's frame: the reader never waits on the writer or the peer, and
  // frames go out whole. A frame that breaks the protocol or the size bound closes the
  // connection with its code.
  size_t Receive(uint8_t* buffer, size_t n) override;
  // Writer thread. Each call sends one binary frame.
  size_t Send(const uint8_t* buffer, size_t n) override;
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override;
  void Shutdown() override;
  // Says goodbye with a close frame, then closes the connection gracefully.
  void Close() override;
  bool IsClosed() const override;
  int LastError() const override;
  std::string ErrorText() const override;
  std::string RemoteAddress() const override;
  void SetSendBufferSize(int bytes) override;
  void SetReceiveTimeout(int milliseconds) override;
  void SetSendTimeout(int milliseconds) override;

  // The close code sent to the peer (0 while none was).
  uint16_t CloseCodeSent() const { return closeSent_.load(); }

 private:
  bool ReadExact(uint8_t* buffer, size_t n);
  // Reads frame headers (and control frames) until a data frame's payload is next.
  bool NextDataFrame();
  // Writer (or owner once the writer is gone): sends a frame, with any answer to a ping that
  // waits before and after it.
  bool SendFrame(uint8_t opcode, std::span<const std::span<const uint8_t>> pieces);
  // Reader: sends a control frame now if the output is free and the network takes it without
  // waiting; a pong that cannot go now is left for the writer, a close is dropped.
  void SendControlNow(uint8_t opcode, const uint8_t* payload, size_t n);
  // Output lock held: the bytes that must precede the next frame (the rest of a frame a no-wait
  // send began, then the pong that waits), taken from the queue.
  std::vector<uint8_t> TakePendingLocked();
  // Tells the peer why and ends the connection; Receive then fails.
  void Fail(uint16_t code);

  std::unique_ptr<platform::Socket> inner_;
  // Who may write to inner_, and what waits to go. Held for moments only, never during a write:
  // a slow viewer holds up only the thread that writes to it.
  std::mutex outputMutex_;
  std::condition_variable outputFree_;
  bool writing_ = false;          // a thread is writing to inner_
  bool pongQueued_ = false;       // the latest ping's payload waits in pong_
  std::vector<uint8_t> pong_;
  std::vector<uint8_t> unsent_;   // the tail of a frame a no-wait send could not finish
  std::atomic<uint16_t> closeSent_{0};
  std::atomic<int> error_{0};
  // Reader thread only: what is left of the current data frame.
  uint64_t remaining_ = 0;
  uint8_t mask_[4] = {};
  uint64_t maskOffset_ = 0;
  bool inMessage_ = false;  // a fragmented data message has begun
};

}  // namespace fernhold
