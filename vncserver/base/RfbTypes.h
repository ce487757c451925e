#pragma once
// Names for the numbers of the RFB wire that are not encodings: message types both ways,
// security types and the security result.
#include <cstdint>

namespace fernhold {

// Viewer-to-server message types.
enum RfbClientMessage : uint8_t {
  kMsgSetPixelFormat = 0,
  kMsgSetEncodings = 2,
  kMsgFramebufferUpdateRequest = 3,
  kMsgKeyEvent = 4,
  kMsgPointerEvent = 5,
  kMsgClientCutText = 6,
  kMsgFileTransfer = 7,
  // Sent by viewers of the family this server serves; consumed so the stream stays in step.
  kMsgSetScale = 8,
  kMsgSetServerInput = 9,
  kMsgSetSingleWindow = 10,
  kMsgTextChat = 11,
  kMsgSetScaleFactor = 15,
};

// Server-to-viewer message types.
enum RfbServerMessage : uint8_t {
  kMsgFramebufferUpdate = 0,
  kMsgServerFileTransfer = 7,
  kMsgServerTextChat = 11,
};

// Security types as the 3.3 handshake sends them (a 32-bit word).
enum RfbSecurityType : int32_t {
  kSecurityInvalid = 0,  // followed by the reason
  kSecurityNone = 1,
  kSecurityVncAuth = 2,
  kSecurityAccountLogon = -6,
};

// The word after the authentication exchange.
enum RfbSecurityResult : uint32_t {
  kSecurityResultOk = 0,
  kSecurityResultFailed = 1,
};

}  // namespace fernhold
