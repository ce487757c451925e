#pragma once
// A blocking RFB viewer for tests, over TCP. Every read has a timeout, so a server that stops
// talking fails the test instead of hanging it. High-level steps (Handshake, ReadUpdate,
// WaitForUpdateCovering) sit on low-level ones (SendBytes, ReadExactly, WaitForPeerClose) that
// handshake tests can use to check bytes exactly.
//
// Not thread-safe: one test thread owns a TestViewer and makes every call.
// Failures return false / nullopt / -1 and leave a message in LastError().
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/RfbDecoder.h"

namespace fernhold {
class TDSMPlugin;
namespace platform {
class ModuleLoader;
}
}  // namespace fernhold

namespace fernhold::test {

struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool operator==(const PixelRect&) const = default;
};

struct ServerInitMessage {
  int width = 0, height = 0;
  WireFormat format;
  std::string name;
  std::vector<uint8_t> bytes;  // the whole message as received
};

// One rectangle of the last FramebufferUpdate; its encoded data is
// LastMessage()[dataOffset, dataOffset + dataLength).
struct UpdateRect {
  PixelRect rect;
  int32_t encoding = 0;
  size_t dataOffset = 0;
  size_t dataLength = 0;
};

namespace rfb {
constexpr int32_t kEncodingRaw = 0;
constexpr int32_t kEncodingCopyRect = 1;
constexpr int32_t kEncodingHextile = 5;
constexpr int32_t kEncodingZrle = 16;
constexpr int kFramebufferUpdate = 0;
constexpr int kSetColourMapEntries = 1;
constexpr int kBell = 2;
constexpr int kServerCutText = 3;
}  // namespace rfb

class TestViewer {
 public:
  static constexpr int kTimeoutMs = 5000;

  TestViewer();
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // ---- Stream plugin --------------------------------------------------------------------------
  // Speaks through an instance of the stream plugin dsmFile of its own, configured as a viewer
  // with password, from the next Connect on: every SendBytes is one unit, client messages go as
  // their type byte and then the whole message, and every read takes whole units of the
  // server's framing. False (and LastError) when the plugin cannot be loaded or configured.
  bool UsePlugin(const std::string& dsmFile, const std::string& password);
  bool PluginMode() const { return plugin_ != nullptr; }
  // One client message: its fixed part (type byte first) and the variable items after it, each
  // its own unit with a plugin (plain: all in one send).
  bool SendMessage(std::span<const uint8_t> fixed, std::vector<std::span<const uint8_t>> tails = {});

  // ---- Connection and raw bytes -------------------------------------------------------------
  bool Connect(const std::string& host, int port, int timeoutMs = kTimeoutMs);
  // Later connections leave from this local address, numeric ("127.0.0.2": every address of
  // 127/8 is the loopback interface), so a server on loopback sees several peers. Empty: the
  // system chooses.
  void BindSource(const std::string& address) { source_ = address; }
  void Close();
  bool Connected() const { return fd_ >= 0; }
  bool SendBytes(const void* data, size_t n);
  bool SendBytes(const std::vector<uint8_t>& bytes) { return SendBytes(bytes.data(), bytes.size()); }
  // Exactly n bytes, or nullopt after the timeout or when the peer closes first.
  std::optional<std::vector<uint8_t>> ReadExactly(size_t n, int timeoutMs = kTimeoutMs);
  bool ReadExactly(uint8_t* out, size_t n, int timeoutMs = kTimeoutMs);
  // Waits up to timeoutMs for the peer to close (orderly or by reset), discarding whatever
  // arrives first; *discarded counts those bytes.
  bool WaitForPeerClose(int timeoutMs = kTimeoutMs, size_t* discarded = nullptr);
  // True when the peer has closed and no unread byte is pending; waits at most waitMs.
  bool IsClosedByPeer(int waitMs = 0);
  // True when no byte arrives for ms milliseconds and the connection stays open.
  bool NothingArrives(int ms);
  // Bytes received but not read yet (restored ones too, with a plugin).
  size_t Pending() const { return rx_.size() - rxPos_ + plain_.size() - plainPos_; }
  const std::string& LastError() const { return error_; }

  // ---- Handshake steps ------------------------------------------------------------------------
  // The server's 12-byte ProtocolVersion, e.g. "RFB 003.006\n".
  std::optional<std::string> ReadServerVersion(int timeoutMs = kTimeoutMs);
  bool SendClientVersion(const std::string& version = "RFB 003.008\n");
  // The 3.3-style 32-bit security type word (signed: MS-Logon is -6).
  std::optional<int32_t> ReadSecurityType(int timeoutMs = kTimeoutMs);
  // After security type 0: the 32-bit length and the reason text.
  std::optional<std::string> ReadFailureReason(int timeoutMs = kTimeoutMs);
  // Reads the 16-byte challenge, sends the DES response made from password and returns the
  // 32-bit result word (0 = accepted).
  std::optional<uint32_t> AuthenticateVnc(const std::string& password, int timeoutMs = kTimeoutMs);
  const std::array<uint8_t, 16>& LastChallenge() const { return challenge_; }
  bool SendClientInit(bool shared);
  // Also sets the framebuffer size and the pixel format updates are decoded in.
  std::optional<ServerInitMessage> ReadServerInit(int timeoutMs = kTimeoutMs);
  // All of the above: version, security type (2 authenticates with password, 1 goes straight
  // on), ClientInit, ServerInit. False on any refusal or failure.
  bool Handshake(const std::string& password, bool shared = true,
                 const std::string& version = "RFB 003.008\n", int timeoutMs = kTimeoutMs);
  const ServerInitMessage& ServerInit() const { return serverInit_; }

  // ---- Client messages --------------------------------------------------------------------------
  // Updates after this one are decoded in fmt: send it before requesting updates.
  bool SendSetPixelFormat(const WireFormat& fmt);
  bool SendSetEncodings(const std::vector<int32_t>& encodings);
  bool SendUpdateRequest(bool incremental, int x, int y, int w, int h);
  bool SendUpdateRequest(bool incremental);  // the whole framebuffer
  bool SendKeyEvent(bool down, uint32_t keysym);
  bool SendPointerEvent(uint8_t buttonMask, int x, int y);
  bool SendClientCutText(const std::string& text);

  // ---- Server messages --------------------------------------------------------------------------
  // Reads one server message and returns its type, or -1. The standard types 0..3 are read
  // whole (a FramebufferUpdate is decoded and applied); for any other type only the type byte
  // is read and the caller reads the rest with ReadExactly.
  int ReadMessage(int timeoutMs = kTimeoutMs);
  // Reads messages until a FramebufferUpdate has been applied.
  bool ReadUpdate(int timeoutMs = kTimeoutMs);
  // Requests updates of the whole framebuffer (the first with the given incremental flag, later
  // ones incremental) and applies them until every pixel of rect has been painted by an update
  // received during this call.
  bool WaitForUpdateCovering(PixelRect rect, int timeoutMs = kTimeoutMs, bool incremental = false);
  // Requests and applies incremental updates until done(*this) holds (checked first).
  bool WaitUntil(const std::function<bool(const TestViewer&)>& done, int timeoutMs = kTimeoutMs);

  // The exact bytes of the last message ReadMessage read, type byte first.
  const std::vector<uint8_t>& LastMessage() const { return message_; }
  const std::vector<UpdateRect>& LastUpdateRects() const { return lastRects_; }
  int UpdatesReceived() const { return updates_; }
  int BellsReceived() const { return bells_; }
  const std::string& LastServerCutText() const { return cutText_; }

  // ---- Framebuffer ------------------------------------------------------------------------------
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The format updates are decoded in (ServerInit's until SendSetPixelFormat).
  const WireFormat& Format() const { return format_; }
  // 0xRRGGBB per pixel, row-major; black until painted.
  const std::vector<uint32_t>& Framebuffer() const { return rgb_; }
  uint32_t Rgb(int x, int y) const { return rgb_[static_cast<size_t>(y) * width_ + x]; }
  // The pixel values as decoded, in the format that was current when each was painted.
  const std::vector<uint32_t>& PixelValues() const { return values_; }
  std::vector<uint32_t> RgbRegion(PixelRect r) const;
  // The ZRLE stream of this connection (for TotalInflated and the like).
  const ZrleDecoder& Zrle() const { return zrle_; }

 private:
  bool Fail(const std::string& why);
  bool FillBuffer(int timeoutMs);
  size_t RawPending() const { return rx_.size() - rxPos_; }
  // The bytes as they arrive on the socket (the plugin's wire bytes).
  bool ReadRaw(uint8_t* out, size_t n, int timeoutMs);
  // With a plugin: one unit of n plain bytes.
  bool ReadUnit(uint8_t* out, size_t n, int timeoutMs);
  bool ReadUnitInto(std::vector<uint8_t>& to, size_t n, int timeoutMs);
  // With a plugin: every unit of the next server message whose sizes the message itself
  // tells, restored into plain_, type byte first.
  bool PrefetchMessage(int timeoutMs);
  bool ReadFramebufferUpdate(int timeoutMs);
  bool ApplyRect(const PixelRect& r, const std::vector<uint32_t>& pixels);
  uint32_t ValueToRgb(uint32_t value) const;
  friend class SocketSource;

  std::unique_ptr<platform::ModuleLoader> loader_;
  std::unique_ptr<TDSMPlugin> plugin_;
  std::string pluginPassword_;
  std::vector<uint8_t> plain_;  // restored bytes not read yet
  size_t plainPos_ = 0;
  std::intptr_t fd_ = -1;  // the system's socket handle
  std::string source_;
  std::vector<uint8_t> rx_;
  size_t rxPos_ = 0;
  bool peerClosed_ = false;
  std::string error_;
  std::array<uint8_t, 16> challenge_{};
  ServerInitMessage serverInit_;
  int width_ = 0, height_ = 0;
  WireFormat format_;
  std::vector<uint32_t> rgb_, values_;
  std::vector<uint8_t> painted_;  // per pixel, for WaitForUpdateCovering
  std::vector<uint32_t> colourMap_;
  std::vector<uint8_t> message_;
  std::vector<UpdateRect> lastRects_;
  ZrleDecoder zrle_;
  int updates_ = 0, bells_ = 0;
  std::string cutText_;
};

}  // namespace fernhold::test
