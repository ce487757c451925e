// The WebSocket frame reader a browser viewer's session reads through, with the browser's bytes
// from the fuzz input, and the session writing frames in between.
//
// Input: three bytes of settings, then what the browser sends, then the browser's close.
//   0: how many bytes each receive of the connection hands over (1 to 256), so that headers,
//      lengths, masks and payloads split across reads everywhere
//   1: how many bytes the session asks for at a time (1 to 256)
//   2: low 4 bits: after how many reads the session sends a frame of its own (0: never); high
//      4 bits: how many bytes a send that must not wait gets through (15: no limit), so that
//      pongs are left half-sent for the session's next frame
//
// Checked besides the sanitizers: the session reads exactly the unmasked payload of the data
// frames up to the first frame that breaks the rules (a frame cut short by the close counts as
// far as it came); what goes back to the browser is a sequence of whole, unmasked, final frames
// (the session's binary ones, pongs, one close at most, nothing after it) whose close code is the
// one the socket reports.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/ChunkSocket.h"
#include "fuzz/FuzzSupport.h"
#include "vncserver/http/WebSocket.h"

namespace fernhold::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// What a session must read from the browser's bytes, by the RFC's rules read afresh.
Bytes ExpectedPayload(const uint8_t* data, size_t size) {
  Bytes payload;
  size_t at = 0;
  bool inMessage = false;
  for (;;) {
    if (size - at < 2) return payload;
    const uint8_t b0 = data[at], b1 = data[at + 1];
    const uint8_t opcode = b0 & 0x0F;
    const bool fin = (b0 & 0x80) != 0, control = (opcode & 0x08) != 0;
    uint64_t length = b1 & 0x7F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return payload;
    if (control && (!fin || length > 125)) return payload;
    at += 2;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (size - at < extra) return payload;
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | data[at + i];
      at += extra;
    }
    if (size - at < 4) return payload;
    const uint8_t* mask = data + at;
    at += 4;
    if (control) {
      if (opcode != 0x9 && opcode != 0xA) return payload;  // a close, or an unknown one
      if (size - at < length) return payload;
      at += static_cast<size_t>(length);
      continue;
    }
    const bool starts = opcode == 0x1 || opcode == 0x2;
    if ((!starts && opcode != 0x0) || (opcode == 0x0 && !inMessage) || (starts && inMessage))
      return payload;
    if (length > WebSocketSocket::kMaxFrame) return payload;
    inMessage = !fin;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, size - at));
    for (size_t i = 0; i < take; ++i) payload.push_back(data[at + i] ^ mask[i % 4]);
    at += take;
    if (take < length) return payload;
  }
}

// The frames sent back to the browser are whole and in order (the last may be cut short when a
// browser that reads slowly left a no-wait send unfinished); returns the close code sent (0 when
// none went out whole).
uint16_t CheckSentFrames(const Bytes& sent, bool lastMayBeCut) {
  size_t at = 0;
  uint16_t close = 0;
  while (at < sent.size()) {
    if (close != 0) Violated("a frame after the close frame");
    if (sent.size() - at < 2) {
      if (lastMayBeCut) return close;
      Violated("a frame header cut short");
    }
    const uint8_t b0 = sent[at], b1 = sent[at + 1];
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) Violated("a masked, extended or unfinished frame");
    const uint8_t opcode = b0 & 0x0F;
    if (opcode != 0x2 && opcode != 0x8 && opcode != 0xA) Violated("an unexpected opcode");
    uint64_t length = b1 & 0x7F;
    at += 2;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (sent.size() - at < extra) {
      if (lastMayBeCut) return close;
      Violated("a frame length cut short");
    }
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | sent[at + i];
      at += extra;
    }
    if (opcode != 0x2 && length > 125) Violated("a control frame over 125 bytes");
    if (sent.size() - at < length) {
      if (lastMayBeCut) return close;
      Violated("a frame cut short");
    }
    if (opcode == 0x8) {
      if (length != 2) Violated("a close frame without a code");
      close = static_cast<uint16_t>(sent[at] << 8 | sent[at + 1]);
    }
    at += static_cast<size_t>(length);
  }
  return close;
}

}  // namespace
}  // namespace fernhold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  using namespace fernhold::fuzz;
  if (size < 3) return 0;
  const size_t chunk = size_t{data[0]} + 1, readSize = size_t{data[1]} + 1;
  const int sendEvery = data[2] & 0x0F;
  const size_t noWaitRoom = (data[2] >> 4) == 15 ? SIZE_MAX : size_t{data[2]} >> 4;
  const uint8_t* input = data + 3;
  const size_t inputSize = size - 3;

  Bytes sent, read;
  uint16_t closeReported = 0;
  {
    WebSocketSocket ws(std::make_unique<ChunkSocket>(input, inputSize, chunk, noWaitRoom, &sent));
    uint8_t buffer[256];
    int reads = 0;
    for (size_t n; (n = ws.Receive(buffer, readSize)) > 0;) {
      if (n > readSize) Violated("a receive returned more than asked for");
      read.insert(read.end(), buffer, buffer + n);
      if (read.size() > inputSize) Violated("more read than the browser sent");
      if (sendEvery != 0 && ++reads % sendEvery == 0) ws.Send(buffer, n);
    }
    if (ws.Receive(buffer, 1) != 0) Violated("a receive after the end");
    closeReported = ws.CloseCodeSent();
    ws.Close();
  }
  if (read != ExpectedPayload(input, inputSize)) Violated("the data read differs from the frames' payload");
  const uint16_t closeSent = CheckSentFrames(sent, noWaitRoom != SIZE_MAX);
  if ((closeSent != 0 || noWaitRoom == SIZE_MAX) && closeSent != closeReported)
    Violated("the close code sent differs from the one reported");
  return 0;
}
