#pragma once
// A connection whose peer's bytes come from the fuzz input a few at a time (so that whatever the
// reader parses splits across receives everywhere), then the peer's close. What is sent to the
// peer is kept when asked; a send that must not wait gets only a given number of bytes through
// in all, as to a peer that reads slowly.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold::fuzz {

class ChunkSocket final : public platform::Socket {
 public:
  ChunkSocket(const uint8_t* data, size_t size, size_t chunk, size_t noWaitRoom = SIZE_MAX,
              std::vector<uint8_t>* sent = nullptr)
      : data_(data), size_(size), chunk_(chunk), noWaitRoom_(noWaitRoom), sent_(sent) {}
  size_t Receive(uint8_t* buffer, size_t n) override {
    if (shut_ || offset_ == size_) {
      error_ = platform::kConnectionReset;
      return 0;
    }
    const size_t count = std::min({n, chunk_, size_ - offset_});
    std::memcpy(buffer, data_ + offset_, count);
    offset_ += count;
    return count;
  }
  size_t Send(const uint8_t* buffer, size_t n) override {
    if (shut_) {
      error_ = platform::kConnectionReset;
      return 0;
    }
    if (sent_ != nullptr && n > 0) {
      const size_t at = sent_->size();
      sent_->resize(at + n);
      std::memcpy(sent_->data() + at, buffer, n);
    }
    return n;
  }
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (const auto& p : pieces) n += Send(p.data(), p.size());
    return n;
  }
  size_t SendPiecesNoWait(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (const auto& p : pieces) {
      const size_t take = std::min(p.size(), noWaitRoom_);
      n += Send(p.data(), take);
      noWaitRoom_ -= take;
    }
    return n;
  }
  void Shutdown() override { shut_ = true; }
  void Close() override { closed_ = true; }
  bool IsClosed() const override { return closed_; }
  int LastError() const override { return error_; }
  std::string ErrorText() const override { return {}; }
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  void SetSendBufferSize(int) override {}
  void SetReceiveTimeout(int) override {}

  size_t Consumed() const { return offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t offset_ = 0;
  size_t noWaitRoom_;
  std::vector<uint8_t>* sent_;
  bool shut_ = false, closed_ = false;
  int error_ = 0;
};

}  // namespace fernhold::fuzz
