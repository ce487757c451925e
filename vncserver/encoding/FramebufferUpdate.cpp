#include "vncserver/encoding/FramebufferUpdate.h"

#include <span>
#include <vector>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/encoding/Encodings.h"

namespace fernhold {

OutMessage BuildFramebufferUpdate(const TVNCRectItems& rects, int32_t encoding,
                                  const std::function<SharedBytes(const TVNCRectItem&)>& rectBytes,
                                  TVNCEncoder& stream, bool dsm) {
  OutMessage message(dsm);
  uint8_t header[4] = {kMsgFramebufferUpdate, 0, 0, 0};
  WriteBE16(header + 2, static_cast<uint16_t>(rects.Count()));
  message.WriteMessage(header, kMsgFramebufferUpdate);
  for (const auto& r : rects) {
    uint8_t rectHeader[12];
    WriteBE16(rectHeader, static_cast<uint16_t>(r.Left));
    WriteBE16(rectHeader + 2, static_cast<uint16_t>(r.Top));
    WriteBE16(rectHeader + 4, static_cast<uint16_t>(r.Right - r.Left));
    WriteBE16(rectHeader + 6, static_cast<uint16_t>(r.Bottom - r.Top));
    WriteBE32(rectHeader + 8, static_cast<uint32_t>(encoding));
    message.WriteBuffer(rectHeader);
    SharedBytes data = rectBytes(r);
    if (encoding != kEncodingZRLE) {
      message.WriteBlock(std::move(data));
      continue;
    }
    // The length and the session's stream header go in front of the shared blocks.
    const std::span<const uint8_t> streamHeader = stream.TakeStreamHeader();
    std::vector<uint8_t> lead(4 + streamHeader.size());
    WriteBE32(lead.data(), static_cast<uint32_t>(streamHeader.size() + data->size()));
    std::copy(streamHeader.begin(), streamHeader.end(), lead.begin() + 4);
    if (dsm) {
      // A plugin sees the rectangle's data as one block.
      lead.insert(lead.end(), data->begin(), data->end());
      message.WriteBlock(std::move(lead));
    } else {
      message.WriteBuffer(lead);
      message.WriteBlock(std::move(data));
    }
  }
  return message;
}

}  // namespace fernhold
