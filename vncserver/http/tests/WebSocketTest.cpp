// WebSocket framing against the examples of RFC 6455 (section 5.7 and the handshake's key), the
// bounds that close a misbehaving peer with the RFC's code, and a browser's upgrade on the HTTP
// port becoming an ordinary session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/http/WebSocket.h"
#include "vncserver/platform/posix/PosixSocket.h"

namespace fernhold {
namespace {

using Bytes = std::vector<uint8_t>;

// The peer's bytes, then its close; what the socket sends is kept.
class ScriptSocket final : public platform::Socket {
 public:
  explicit ScriptSocket(Bytes input, Bytes* sent) : input_(std::move(input)), sent_(sent) {}
  size_t Receive(uint8_t* buffer, size_t n) override {
    if (shut_ || at_ == input_.size()) {
      error_ = platform::kConnectionReset;
      return 0;
    }
    const size_t count = std::min(n, input_.size() - at_);
    std::memcpy(buffer, input_.data() + at_, count);
    at_ += count;
    return count;
  }
  size_t Send(const uint8_t* buffer, size_t n) override {
    sent_->insert(sent_->end(), buffer, buffer + n);
    return n;
  }
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (const auto& p : pieces) n += Send(p.data(), p.size());
    return n;
  }
  // A peer that reads slowly: a send that must not wait gets this many bytes through in all.
  size_t SendPiecesNoWait(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (const auto& p : pieces) {
      const size_t take = std::min(p.size(), noWaitRoom - std::min(noWaitRoom, n));
      n += Send(p.data(), take);
    }
    noWaitRoom -= n;
    return n;
  }
  size_t noWaitRoom = SIZE_MAX;
  void Shutdown() override { shut_ = true; }
  void Close() override { closed_ = true; }
  bool IsClosed() const override { return closed_; }
  int LastError() const override { return error_; }
  std::string ErrorText() const override { return "closed"; }
  std::string RemoteAddress() const override { return "192.0.2.7"; }
  void SetSendBufferSize(int) override {}
  void SetReceiveTimeout(int) override {}

 private:
  Bytes input_;
  size_t at_ = 0;
  Bytes* sent_;
  bool shut_ = false, closed_ = false;
  int error_ = 0;
};

// A client's frame: masked with the RFC's example key.
Bytes Masked(uint8_t first, const Bytes& payload) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  Bytes frame = {first};
  if (payload.size() < 126) {
    frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.insert(frame.end(), {0xFE, uint8_t(payload.size() >> 8), uint8_t(payload.size())});
  } else {
    frame.push_back(0xFF);
    for (int i = 7; i >= 0; --i) frame.push_back(uint8_t(uint64_t(payload.size()) >> (8 * i)));
  }
  frame.insert(frame.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i % 4]);
  return frame;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Everything the session would read, and what went back to the peer.
struct Outcome {
  Bytes data;
  Bytes sent;
  uint16_t closeCode = 0;
};
Outcome Frames(const Bytes& input) {
  Outcome o;
  auto inner = std::make_unique<ScriptSocket>(input, &o.sent);
  WebSocketSocket ws(std::move(inner));
  uint8_t buffer[7];  // small reads: frames split across them
  for (size_t n; (n = ws.Receive(buffer, sizeof buffer)) > 0;) o.data.insert(o.data.end(), buffer, buffer + n);
  o.closeCode = ws.CloseCodeSent();
  return o;
}

TEST(WebSocketFraming, TheRfcExamples) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A single-frame masked text message: exactly the RFC's bytes.
  const Bytes hello = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  EXPECT_EQ(Masked(0x81, Text("Hello")), hello);
  EXPECT_EQ(Frames(hello).data, Text("Hello"));
  // What the server sends is unmasked: the RFC's unmasked "Hello", its 256-byte and 64 KiB
  // binary headers.
  EXPECT_EQ(WebSocketFrame(0x1, Text("Hello").data(), 5),
            (Bytes{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  const Bytes b256(256, 1), b64k(65536, 2);
  const Bytes medium = WebSocketFrame(0x2, b256.data(), b256.size());
  EXPECT_EQ(Bytes(medium.begin(), medium.begin() + 4), (Bytes{0x82, 0x7E, 0x01, 0x00}));
  const Bytes big = WebSocketFrame(0x2, b64k.data(), b64k.size());
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 10),
            (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(big.size(), 65536u + 10);
  // All three lengths arrive whole from a client.
  EXPECT_EQ(Frames(Masked(0x82, b256)).data, b256);
  EXPECT_EQ(Frames(Masked(0x82, b64k)).data, b64k);
  // A fragmented message ("Hel" + "lo") with a ping between the fragments: the ping is answered
  // with a pong of the same payload, and the data reads on.
  const auto o = Frames(Join({Masked(0x01, Text("Hel")), Masked(0x89, Text("Hello")),
                           Masked(0x80, Text("lo"))}));
  EXPECT_EQ(o.data, Text("Hello"));
  EXPECT_EQ(Bytes(o.sent.begin(), o.sent.begin() + 7), (Bytes{0x8a, 0x05, 'H', 'e', 'l', 'l', 'o'}));
  // A pong from the peer is dropped; a close is answered with its code.
  const auto closed = Frames(Join({Masked(0x8a, Text("x")), Masked(0x82, Text("ab")),
                                Masked(0x88, Bytes{0x03, 0xe8})}));
  EXPECT_EQ(closed.data, Text("ab"));
  EXPECT_EQ(closed.sent, (Bytes{0x88, 0x02, 0x03, 0xe8}));
}

TEST(WebSocketFraming, PeersThatBreakTheRulesAreClosedWithTheirCode) {
  struct Case {
    const char* what;
    Bytes input;
    uint16_t code;
  };
  Bytes oversize = {0x82, 0xFF, 0, 0, 0, 0, 1, 0, 0, 1, 0x37, 0xfa, 0x21, 0x3d};  // 16 MiB + 1
  const Case cases[] = {
      {"unmasked", {0x82, 0x02, 'h', 'i'}, kWsCloseProtocolError},
      {"over 16 MiB", oversize, kWsCloseTooBig},
      {"reserved opcode", Masked(0x83, Text("x")), kWsCloseProtocolError},
      {"reserved control opcode", Masked(0x8B, Text("x")), kWsCloseProtocolError},
      {"fragmented ping", Masked(0x09, Text("x")), kWsCloseProtocolError},
      {"ping over 125 bytes", Masked(0x89, Bytes(126, 'p')), kWsCloseProtocolError},
      {"continuation without a start", Masked(0x80, Text("x")), kWsCloseProtocolError},
      {"new message inside a fragmented one", Join({Masked(0x02, Text("a")), Masked(0x82, Text("b"))}),
       kWsCloseProtocolError},
      {"extension bit without an extension", Masked(0xC2, Text("x")), kWsCloseProtocolError},
  };
  for (const auto& c : cases) {
    const auto o = Frames(c.input);
    EXPECT_EQ(o.closeCode, c.code) << c.what;
    ASSERT_GE(o.sent.size(), 4u) << c.what;
    EXPECT_EQ(Bytes(o.sent.end() - 4, o.sent.end()),
              (Bytes{0x88, 0x02, uint8_t(c.code >> 8), uint8_t(c.code & 0xFF)}))
        << c.what;
  }
  // Exactly 16 MiB is allowed.
  Bytes limit = {0x82, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(Frames(limit).closeCode, 0);
}

TEST(WebSocketFraming, WhatTheSessionSendsGoesOutAsBinaryFrames) {
  Bytes sent;
  {
    WebSocketSocket ws(std::make_unique<ScriptSocket>(Bytes{}, &sent));
    const Bytes a = {1, 2}, b = {3};
    const std::span<const uint8_t> pieces[] = {a, b};
    EXPECT_EQ(ws.SendPieces(pieces), 3u);
    EXPECT_EQ(ws.RemoteAddress(), "192.0.2.7");
    ws.Close();
  }
  EXPECT_EQ(sent, (Bytes{0x82, 0x03, 1, 2, 3, 0x88, 0x02, 0x03, 0xe8}));
}

// The writer may wait on a viewer that reads slowly, but the reader must not wait on the writer:
// a ping that arrives mid-frame is answered after the frame, whole, and the viewer's input reads
// on meanwhile.
TEST(WebSocketFraming, APingDuringALongFrameNeitherWaitsNorBreaksIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int peer = pair[1];
  WebSocketSocket ws(std::make_unique<platform::PosixSocket>(pair[0]));
  const Bytes update(8 << 20, 0x5a);  // far more than the socket buffers hold
  std::thread writer([&] { EXPECT_EQ(ws.Send(update.data(), update.size()), update.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is stuck mid-frame
  const Bytes input = Join({Masked(0x89, Text("p1")), Masked(0x82, Text("key"))});
  ASSERT_EQ(::write(peer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  auto read = std::async(std::launch::async, [&] {
    uint8_t buffer[3];
    return ws.Receive(buffer, 3) == 3 ? Bytes(buffer, buffer + 3) : Bytes{};
  });
  const bool readOn = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(readOn) << "the reader waited for the writer's frame";
  // The viewer reads again: the frame arrives whole, then the pong.
  Bytes wire;
  const Bytes header = {0x82, 0x7F, 0, 0, 0, 0, 0, 0x80, 0, 0};
  const Bytes pong = {0x8a, 0x02, 'p', '1'};
  while (wire.size() < header.size() + update.size() + pong.size()) {
    uint8_t buffer[65536];
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n <= 0) break;
    wire.insert(wire.end(), buffer, buffer + n);
  }
  writer.join();
  if (!readOn) ws.Shutdown();
  EXPECT_EQ(read.get(), Text("key"));
  ASSERT_EQ(wire.size(), header.size() + update.size() + pong.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 10), header);
  EXPECT_TRUE(std::all_of(wire.begin() + 10, wire.end() - 4, [](uint8_t b) { return b == 0x5a; }));
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), pong);
  ::close(peer);
}

TEST(WebSocketFraming, APongTheNetworkCannotTakeNowGoesBeforeTheNextFrame) {
  Bytes sent;
  auto inner = std::make_unique<ScriptSocket>(
      Join({Masked(0x89, Text("hello")), Masked(0x89, Text("again")), Masked(0x82, Text("k"))}),
      &sent);
  inner->noWaitRoom = 3;  // the viewer reads only a little now
  WebSocketSocket ws(std::move(inner));
  uint8_t buffer[1];
  ASSERT_EQ(ws.Receive(buffer, 1), 1u);  // both pings read without waiting
  EXPECT_EQ(sent, (Bytes{0x8a, 0x05, 'h'}));
  const uint8_t data = 7;
  ASSERT_EQ(ws.Send(&data, 1), 1u);
  // The begun pong is finished, the second ping's pong follows, then the frame.
  EXPECT_EQ(sent, Join({Bytes{0x8a, 0x05}, Text("hello"), Bytes{0x8a, 0x05}, Text("again"),
                        Bytes{0x82, 0x01, 7}}));
}

}  // namespace
}  // namespace fernhold
