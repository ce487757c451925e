#pragma once
// A network without a wire, for fuzz targets that drive a real server: a session's socket hands
// out a fixed byte string as what the peer sent, and swallows what the server sends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold::fuzz {

// The peer's bytes are handed out in order; their end is the peer closing the connection (the
// error an orderly close leaves), so every session on one ends by itself. Just before that end
// is reported, atEnd runs on the receiving thread: the place to let the rest of the server
// finish what the input asked for, so that the same input always does the same work.
class MemorySocket final : public platform::Socket {
 public:
  MemorySocket(std::vector<uint8_t> input, std::function<void()> atEnd)
      : input_(std::move(input)), atEnd_(std::move(atEnd)) {}

  size_t Receive(uint8_t* buffer, size_t n) override {
    if (error_.load() != 0) return 0;
    if (offset_ == input_.size()) {
      if (auto atEnd = std::exchange(atEnd_, nullptr)) atEnd();
      Fail(platform::kConnectionReset);
      return 0;
    }
    const size_t count = std::min(n, input_.size() - offset_);
    std::copy_n(input_.data() + offset_, count, buffer);
    offset_ += count;
    return count;
  }
  size_t Send(const uint8_t* /*buffer*/, size_t n) override { return Sent(n); }
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = 0;
    for (const auto& piece : pieces) n += piece.size();
    return Sent(n);
  }
  void Shutdown() override {
    shut_ = true;
    Fail(platform::kConnectionReset);
  }
  void Close() override {
    closed_ = true;
    Shutdown();
  }
  bool IsClosed() const override { return closed_.load(); }
  int LastError() const override { return error_.load(); }
  std::string ErrorText() const override {
    return error_.load() == 0 ? std::string() : "the input ended";
  }
  std::string RemoteAddress() const override { return "127.0.0.1"; }
  void SetSendBufferSize(int /*bytes*/) override {}
  void SetReceiveTimeout(int /*milliseconds*/) override {}

  // Thread-safe: send calls that went through so far; unchanged while the server sends nothing.
  uint64_t Sends() const { return sends_.load(); }

 private:
  size_t Sent(size_t n) {
    if (shut_.load()) {
      Fail(platform::kConnectionReset);
      return 0;
    }
    ++sends_;
    return n;
  }
  void Fail(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error);
  }

  const std::vector<uint8_t> input_;
  size_t offset_ = 0;                 // receiving thread only
  std::function<void()> atEnd_;       // receiving thread only
  std::atomic<int> error_{0};
  std::atomic<bool> shut_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> sends_{0};
};

// Accepts nobody: sessions are made by the fuzz target itself. Its wait returns early when
// kicked, so the listener's loop comes round and joins the sessions that have finished.
class MemoryListenSocket final : public platform::ListenSocket {
 public:
  bool Listen(int /*port*/, const std::string& /*address*/) override { return true; }
  bool WaitForConnection(int timeoutMilliseconds) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                 [&] { return kicked_ || shut_; });
    kicked_ = false;
    return false;
  }
  std::unique_ptr<platform::Socket> Accept() override { return nullptr; }
  void Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    cv_.notify_all();
  }
  int LastError() const override { return 0; }
  std::string ErrorText() const override { return {}; }
  int LocalPort() const override { return 0; }

  void Kick() {
    {
      std::lock_guard lock(mutex_);
      kicked_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool kicked_ = false;
  bool shut_ = false;
};

class MemoryNetwork final : public platform::Network {
 public:
  std::unique_ptr<platform::ListenSocket> CreateListenSocket() override {
    auto socket = std::make_unique<MemoryListenSocket>();
    std::lock_guard lock(mutex_);
    listeners_.push_back(socket.get());
    return socket;
  }
  std::unique_ptr<platform::Socket> Connect(const std::string& /*host*/, int /*port*/,
                                            std::string& errorText) override {
    errorText = "no network here";
    return nullptr;
  }
  // Lets every listener's loop come round once (only while the server runs).
  void KickListeners() {
    std::lock_guard lock(mutex_);
    for (auto* listener : listeners_) listener->Kick();
  }

 private:
  std::mutex mutex_;
  std::vector<MemoryListenSocket*> listeners_;
};

}  // namespace fernhold::fuzz
