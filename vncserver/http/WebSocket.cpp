/*
 * Carries the server's byte stream over a WebSocket: Receive unmasks client data frames into one
 * stream and Send wraps each call in one binary frame. Control frames are handled inside Receive,
 * where a ping is answered and a close is echoed and ends the stream. Writers and the reader's
 * replies share outputMutex_, writing_ and outputFree_ so one at a time writes to the inner
 * socket; the reader never waits, leaving a pong or its unsent tail for the next writer to send
 * first. error_ keeps the first failure and closeSent_ latches the close.
 */
#include "vncserver/http/WebSocket.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cstring>

namespace fernhold {
namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// Server frames are final and unmasked. The length picks the form: 100 fits the second byte, 300
// becomes 126 then 0x01 0x2C, 70000 becomes 127 then eight big-endian bytes, so header needs room
// for 10.
size_t FrameHeader(uint8_t opcode, uint64_t n, uint8_t* header) {
  header[0] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    header[1] = static_cast<uint8_t>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<uint8_t>(n >> 8);
    header[3] = static_cast<uint8_t>(n);
    return 4;
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return 10;
}

}  // namespace

// The handshake's answer: SHA-1 of the client's key with the protocol's fixed string appended,
// base64-encoded to 28 characters. Nothing trims the key here, so it must arrive without
// surrounding blanks.
std::string WebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  sha1_digest(&ctx, sizeof digest, digest);
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) + 1] = {};
  base64_encode_raw(encoded, sizeof digest, digest);
  return std::string(encoded, BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE));
}

std::vector<uint8_t> WebSocketFrame(uint8_t opcode, const uint8_t* payload, size_t n) {
  uint8_t header[10];
  const size_t h = FrameHeader(opcode, n, header);
  std::vector<uint8_t> frame(h + n);
  std::memcpy(frame.data(), header, h);
  if (n > 0) std::memcpy(frame.data() + h, payload, n);
  return frame;
}

WebSocketSocket::WebSocketSocket(std::unique_ptr<platform::Socket> inner)
    : inner_(std::move(inner)) {}

WebSocketSocket::~WebSocketSocket() { Close(); }

// Loops over short reads; a Receive of 0 means the connection ended or failed.
bool WebSocketSocket::ReadExact(uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t r = inner_->Receive(buffer + got, n - got);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

void WebSocketSocket::Fail(uint16_t code) {
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  // While the writer is in a frame the close cannot go between; the connection ends all the same.
  SendControlNow(kOpClose, payload, 2);
  // Only the first error is kept, and the shutdown wakes any thread blocked on the inner socket.
  int none = 0;
  error_.compare_exchange_strong(none, platform::kConnectionReset);
  inner_->Shutdown();
}

bool WebSocketSocket::NextDataFrame() {
  for (;;) {
    uint8_t head[2];
    if (!ReadExact(head, 2)) return false;
    const bool fin = (head[0] & 0x80) != 0;
    const uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7F;
    if ((head[0] & 0x70) != 0 || !masked) {
      Fail(kWsCloseProtocolError);  // no extension was agreed; a client always masks
      return false;
    }
    const bool control = (opcode & 0x8) != 0;
    // Control frames may not be fragmented and carry at most 125 bytes, which the fixed payload
    // buffer below relies on.
    if (control && (!fin || length > 125)) {
      Fail(kWsCloseProtocolError);
      return false;
    }
    // 126 announces a 16-bit length and 127 a 64-bit one, both big-endian.
    if (length == 126 || length == 127) {
      uint8_t ext[8];
      const size_t n = length == 126 ? 2 : 8;
      if (!ReadExact(ext, n)) return false;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
    }
    if (!ReadExact(mask_, 4)) return false;
    if (control) {
      uint8_t payload[125];
      if (!ReadExact(payload, static_cast<size_t>(length))) return false;
      for (size_t i = 0; i < length; ++i) payload[i] ^= mask_[i % 4];
      // A ping is answered in place and reading goes on; a control opcode other than ping, pong or
      // close ends the connection with a protocol error.
      if (opcode == kOpPing) {
        SendControlNow(kOpPong, payload, static_cast<size_t>(length));
        continue;
      }
      if (opcode == kOpPong) continue;
      if (opcode == kOpClose) {
        // Answer with the peer's own code, then the stream ends like a TCP close.
        uint16_t code = kWsCloseNormal;
        // A close payload 0x03 0xE8 is echoed as code 1000; a payload shorter than two bytes gets
        // the normal code.
        if (length >= 2) code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
        Fail(code);
        return false;
      }
      Fail(kWsCloseProtocolError);
      return false;
    }
    const bool starts = opcode == kOpText || opcode == kOpBinary;
    // A continuation is allowed only inside a message and a new text or binary frame only outside
    // one; text and binary payloads feed the stream alike.
    if ((opcode != kOpContinuation && !starts) || (opcode == kOpContinuation && !inMessage_) ||
        (starts && inMessage_)) {
      Fail(kWsCloseProtocolError);
      return false;
    }
    if (length > kMaxFrame) {
      Fail(kWsCloseTooBig);
      return false;
    }
    inMessage_ = !fin;
    remaining_ = length;
    maskOffset_ = 0;
    // An empty data frame still updates the fragment state, then the loop reads the next header,
    // so Receive is never handed a frame without bytes.
    if (length > 0) return true;
  }
}

size_t WebSocketSocket::Receive(uint8_t* buffer, size_t n) {
  if (error_.load() != 0 || n == 0) return 0;
  if (remaining_ == 0 && !NextDataFrame()) {
    int none = 0;
    error_.compare_exchange_strong(none, inner_->LastError() != 0 ? inner_->LastError()
                                                                   : platform::kConnectionReset);
    return 0;
  }
  // Reading no more than the frame holds keeps the next frame's header out of buffer.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  const size_t got = inner_->Receive(buffer, want);
  if (got == 0) {
    int none = 0;
    error_.compare_exchange_strong(none, inner_->LastError());
    return 0;
  }
  // The mask position carries over between calls: a 10-byte frame read as 3 then 7 bytes starts
  // the second part at mask_[3].
  for (size_t i = 0; i < got; ++i) buffer[i] ^= mask_[(maskOffset_ + i) % 4];
  maskOffset_ += got;
  remaining_ -= got;
  return got;
}

// The caller holds outputMutex_. Bytes left from an earlier no-wait send come first, as they may
// finish a frame already begun on the wire; the queued pong follows.
std::vector<uint8_t> WebSocketSocket::TakePendingLocked() {
  std::vector<uint8_t> bytes;
  bytes.swap(unsent_);
  if (pongQueued_) {
    pongQueued_ = false;
    const std::vector<uint8_t> pong = WebSocketFrame(kOpPong, pong_.data(), pong_.size());
    const size_t at = bytes.size();
    bytes.resize(at + pong.size());
    std::memcpy(bytes.data() + at, pong.data(), pong.size());
  }
  return bytes;
}

bool WebSocketSocket::SendFrame(uint8_t opcode, std::span<const std::span<const uint8_t>> pieces) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  uint8_t header[10];
  const size_t h = FrameHeader(opcode, total, header);
  std::unique_lock lock(outputMutex_);
  // Only the reader's no-wait answer to a ping can be writing now: a moment, never the peer.
  outputFree_.wait(lock, [&] { return !writing_; });
  if (closeSent_.load() != 0) return false;  // nothing may follow a close frame
  if (opcode == kOpClose) {
    closeSent_ = total >= 2 ? static_cast<uint16_t>(pieces[0][0] << 8 | pieces[0][1])
                            : kWsCloseNormal;
  }
  // writing_ claims the socket so the lock can be dropped for the blocking send, letting the
  // reader queue a pong in the meantime.
  writing_ = true;
  std::vector<uint8_t> before = TakePendingLocked();
  lock.unlock();
  std::vector<std::span<const uint8_t>> all;
  all.reserve(pieces.size() + 2);
  all.emplace_back(before.data(), before.size());
  all.emplace_back(header, h);
  all.insert(all.end(), pieces.begin(), pieces.end());
  bool ok = platform::SendAllPieces(*inner_, all);
  lock.lock();
  // Pings answered while the frame went out: the reader left their pongs to us.
  while (ok && pongQueued_ && closeSent_.load() == 0) {
    const std::vector<uint8_t> after = TakePendingLocked();
    lock.unlock();
    ok = platform::SendAll(*inner_, after.data(), after.size());
    lock.lock();
  }
  writing_ = false;
  lock.unlock();
  outputFree_.notify_all();
  return ok;
}

void WebSocketSocket::SendControlNow(uint8_t opcode, const uint8_t* payload, size_t n) {
  std::unique_lock lock(outputMutex_);
  // After a close frame neither a pong nor another close goes out.
  if (closeSent_.load() != 0) return;
  if (opcode == kOpPong) {
    pong_.assign(payload, payload + n);  // only the latest ping needs an answer
    pongQueued_ = true;
  }
  if (writing_) return;  // the writer sends the pong after its frame
  if (opcode == kOpClose) closeSent_ = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  writing_ = true;
  std::vector<uint8_t> bytes = TakePendingLocked();
  if (opcode == kOpClose) {
    const std::vector<uint8_t> frame = WebSocketFrame(opcode, payload, n);
    const size_t at = bytes.size();
    bytes.resize(at + frame.size());
    std::memcpy(bytes.data() + at, frame.data(), frame.size());
  }
  lock.unlock();
  size_t sent = 0;
  while (sent < bytes.size()) {
    const std::span<const uint8_t> rest(bytes.data() + sent, bytes.size() - sent);
    // Each try writes only what the socket takes without waiting, so the reader is never held by a
    // peer that has stopped reading.
    const size_t w = inner_->SendPiecesNoWait(std::span(&rest, 1));
    if (w == 0) break;  // the peer is not reading, or the connection failed
    sent += w;
  }
  lock.lock();
  // A peer that does not read gets the rest before the writer's next frame.
  unsent_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
  writing_ = false;
  lock.unlock();
  outputFree_.notify_all();
}

size_t WebSocketSocket::Send(const uint8_t* buffer, size_t n) {
  const std::span<const uint8_t> piece(buffer, n);
  return SendPieces(std::span(&piece, 1));
}

size_t WebSocketSocket::SendPieces(std::span<const std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  // The full length is reported, or 0 with the error kept for LastError.
  if (error_.load() != 0 || !SendFrame(kOpBinary, pieces)) {
    int none = 0;
    error_.compare_exchange_strong(none, inner_->LastError() != 0 ? inner_->LastError()
                                                                   : platform::kConnectionReset);
    return 0;
  }
  return total;
}

void WebSocketSocket::Shutdown() { inner_->Shutdown(); }

void WebSocketSocket::Close() {
  if (inner_->IsClosed()) return;
  // No goodbye after a close already went out or after a failure; either way the inner socket is
  // closed.
  if (closeSent_.load() == 0 && error_.load() == 0) {
    const uint8_t payload[2] = {kWsCloseNormal >> 8, kWsCloseNormal & 0xFF};
    const std::span<const uint8_t> piece(payload, 2);
    inner_->SetSendTimeout(1000);  // a goodbye, not worth waiting long for
    SendFrame(kOpClose, std::span(&piece, 1));
  }
  inner_->Close();
}

bool WebSocketSocket::IsClosed() const { return inner_->IsClosed(); }
int WebSocketSocket::LastError() const {
  const int own = error_.load();
  return own != 0 ? own : inner_->LastError();
}
std::string WebSocketSocket::ErrorText() const {
  // With no error on the inner socket, the stream ended at the WebSocket level, by a close or a
  // protocol failure.
  return inner_->LastError() != 0 ? inner_->ErrorText() : "WebSocket closed";
}
std::string WebSocketSocket::RemoteAddress() const { return inner_->RemoteAddress(); }
void WebSocketSocket::SetSendBufferSize(int bytes) { inner_->SetSendBufferSize(bytes); }
void WebSocketSocket::SetReceiveTimeout(int milliseconds) {
  inner_->SetReceiveTimeout(milliseconds);
}
void WebSocketSocket::SetSendTimeout(int milliseconds) { inner_->SetSendTimeout(milliseconds); }

}  // namespace fernhold
