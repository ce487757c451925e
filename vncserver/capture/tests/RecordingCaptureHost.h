#pragma once
// A capture host that records what the capture thread hands to the server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/capture/CaptureHost.h"

namespace fernhold::testing_support {

class RecordingCaptureHost : public CaptureHost {
 public:
  using Rects = std::vector<TVNCRectItem>;

  bool UseHookDLL() const override { return useHookDLL.load(); }
  void SetUseHookDLL(bool value) override { useHookDLL = value; }
  bool PollFullScreen() const override { return pollFullScreen.load(); }
  void SetPollFullScreen(bool value) override { pollFullScreen = value; }
  int FrameRate() const override { return frameRate.load(); }
  bool CaptureAlphaBlending() const override { return false; }

  void DistributeChanges(const TVNCRectItems& changes) override {
    Record([&] { distributed_.emplace_back(changes.begin(), changes.end()); });
  }
  void QueueFullScreenToAll(int width, int height) override {
    Record([&] { fullScreens_.push_back({0, 0, width, height}); });
  }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    Record([&] { messages_.push_back(caption + ": " + text); });
  }
  void ScreenSizeChanged(int width, int height) override {
    Record([&] { sizeChanges_.push_back({0, 0, width, height}); });
  }
  void CaptureLost() override {
    Record([&] { lost_ = true; });
  }

  std::atomic<bool> useHookDLL{false};
  std::atomic<bool> pollFullScreen{false};
  std::atomic<int> frameRate{30};

  // Waits until more than `count` distributions were made and returns the one after them.
  bool WaitForDistribution(size_t count, Rects& changes,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return distributed_.size() > count; })) {
      return false;
    }
    changes = distributed_[count];
    return true;
  }
  size_t DistributionCount() const {
    std::lock_guard lock(mutex_);
    return distributed_.size();
  }
  std::vector<Rects> Distributions() const { return Get(distributed_); }
  Rects FullScreens() const { return Get(fullScreens_); }
  Rects SizeChanges() const { return Get(sizeChanges_); }
  std::vector<std::string> Messages() const { return Get(messages_); }
  bool WaitForFullScreen(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !fullScreens_.empty(); });
  }
  bool WaitForLost(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lost_; });
  }

 private:
  template <class F>
  void Record(F&& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <class T>
  T Get(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Rects> distributed_;
  Rects fullScreens_;
  Rects sizeChanges_;
  std::vector<std::string> messages_;
  bool lost_ = false;
};

}  // namespace fernhold::testing_support
