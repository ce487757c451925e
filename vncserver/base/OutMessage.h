#pragma once
// One whole server-to-viewer message, kept as the units the stream framing sees: each
// WriteMessage / WriteBuffer / WriteBlock call is one unit (with a stream plugin each unit is
// transformed on its own, in order).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vncserver/base/ByteOrder.h"

namespace fernhold {

// One unit: bytes of its own, or bytes shared with other viewers' messages, which nobody
// changes once they are shared.
class OutUnit {
 public:
  OutUnit(std::vector<uint8_t> own) : own_(std::move(own)) {}
  explicit OutUnit(std::shared_ptr<const std::vector<uint8_t>> shared) : shared_(std::move(shared)) {}

  const std::vector<uint8_t>& Bytes() const { return shared_ ? *shared_ : own_; }
  operator const std::vector<uint8_t>&() const { return Bytes(); }
  const uint8_t* data() const { return Bytes().data(); }
  size_t size() const { return Bytes().size(); }
  uint8_t operator[](size_t i) const { return Bytes()[i]; }
  auto begin() const { return Bytes().begin(); }
  auto end() const { return Bytes().end(); }
  friend bool operator==(const OutUnit& a, const std::vector<uint8_t>& b) { return a.Bytes() == b; }

 private:
  std::vector<uint8_t> own_;
  std::shared_ptr<const std::vector<uint8_t>> shared_;
};

class OutMessage {
 public:
  // dsm: whether a stream plugin frames this session's output.
  explicit OutMessage(bool dsm = false) : dsm_(dsm) {}

  void WriteBuffer(std::span<const uint8_t> data) {
    units_.emplace_back(std::vector<uint8_t>(data.begin(), data.end()));
  }
  // A whole server message whose first byte is its type.
  void WriteMessage(std::span<const uint8_t> data, uint8_t type) {
    if (dsm_) units_.emplace_back(std::vector<uint8_t>{type});
    WriteBuffer(data);
  }
  // A block of encoded rectangle data.
  void WriteBlock(std::span<const uint8_t> data) {
    if (dsm_) {
      uint8_t length[4];
      WriteBE32(length, static_cast<uint32_t>(data.size()));
      units_.emplace_back(std::vector<uint8_t>(length, length + 4));
    }
    WriteBuffer(data);
  }
  void WriteBlock(std::vector<uint8_t>&& data) {
    if (!dsm_) {
      units_.emplace_back(std::move(data));
      return;
    }
    WriteBlock(std::span<const uint8_t>(data));
  }
  // Without a plugin the bytes are written from where they are; a plugin transforms a copy.
  void WriteBlock(std::shared_ptr<const std::vector<uint8_t>> data) {
    if (!dsm_) {
      units_.emplace_back(std::move(data));
      return;
    }
    WriteBlock(std::span<const uint8_t>(*data));
  }

  const std::vector<OutUnit>& Units() const { return units_; }
  // Bytes the message puts on the wire.
  size_t Size() const {
    size_t n = 0;
    for (const auto& unit : units_) n += unit.size();
    return n;
  }
  bool Empty() const { return units_.empty(); }

 private:
  bool dsm_;
  std::vector<OutUnit> units_;
};

}  // namespace fernhold
