#pragma once
// One whole server-to-viewer message, kept as the units the stream framing sees: each
// WriteMessage / WriteBuffer / WriteBlock call is one unit (with a stream plugin each unit is
// transformed on its own, in order).
#include <cstdint>
#include <span>
#include <vector>

#include "vncserver/server/ByteOrder.h"

namespace fernhold {

class OutMessage {
 public:
  // dsm: whether a stream plugin frames this session's output.
  explicit OutMessage(bool dsm = false) : dsm_(dsm) {}

  void WriteBuffer(std::span<const uint8_t> data) {
    units_.emplace_back(data.begin(), data.end());
  }
  // A whole server message whose first byte is its type.
  void WriteMessage(std::span<const uint8_t> data, uint8_t type) {
    if (dsm_) units_.push_back({type});
    WriteBuffer(data);
  }
  // A block of encoded rectangle data.
  void WriteBlock(std::span<const uint8_t> data) {
    if (dsm_) {
      uint8_t length[4];
      WriteBE32(length, static_cast<uint32_t>(data.size()));
      units_.emplace_back(length, length + 4);
    }
    WriteBuffer(data);
  }
  void WriteBlock(std::vector<uint8_t>&& data) {
    if (!dsm_) {
      units_.push_back(std::move(data));
      return;
    }
    WriteBlock(std::span<const uint8_t>(data));
  }

  const std::vector<std::vector<uint8_t>>& Units() const { return units_; }
  bool Empty() const { return units_.empty(); }

 private:
  bool dsm_;
  std::vector<std::vector<uint8_t>> units_;
};

}  // namespace fernhold
