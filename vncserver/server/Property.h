#pragma once
// A published property of the component: read from any thread, written by the host's main
// thread (and by the capture thread for the two it may switch off).
#include <atomic>
#include <mutex>
#include <string>

namespace fernhold {

template <class T>
class Property {
 public:
  Property(T initial) : value_(initial) {}  // NOLINT: a property is initialised like its value
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  Property& operator=(T value) {
    value_.store(value);
    return *this;
  }
  operator T() const { return value_.load(); }  // NOLINT: reads like the value
  T Get() const { return value_.load(); }

 private:
  std::atomic<T> value_;
};

template <>
class Property<std::string> {
 public:
  Property(std::string initial) : value_(std::move(initial)) {}  // NOLINT
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  Property& operator=(const std::string& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
    return *this;
  }
  operator std::string() const { return Get(); }  // NOLINT
  std::string Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace fernhold
