#pragma once
// Assembles one FramebufferUpdate message from rectangles that are already scaled and clipped
// to the viewer's request. Testable without a socket: the result is the message, as the units
// the session's writer sends.
#include <functional>

#include "vncserver/base/OutMessage.h"
#include "vncserver/base/RectItems.h"
#include "vncserver/encoding/EncodedRects.h"
#include "vncserver/encoding/VNCEncoder.h"

namespace fernhold {

// The encoding every rectangle of an update uses: Raw, Hextile or ZRLE.
// rectBytes gives a rectangle's encoded bytes in that encoding (EncodedRects::Get under
// CaptureLock, for the server); stream is the session's encoder, which puts its zlib header in
// front of the session's first ZRLE rectangle. dsm: a stream plugin frames the session's
// output. Throws what rectBytes throws (EZlibError); the session's stream is then out of step.
OutMessage BuildFramebufferUpdate(const TVNCRectItems& rects, int32_t encoding,
                                  const std::function<SharedBytes(const TVNCRectItem&)>& rectBytes,
                                  TVNCEncoder& stream, bool dsm);

}  // namespace fernhold
