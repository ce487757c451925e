#include "demo/gui/QtInvoker.h"

#include <QMetaObject>

namespace fernhold::gui {

QtInvoker::QtInvoker() : mainThread_(std::this_thread::get_id()) {}

QtInvoker::~QtInvoker() = default;

void QtInvoker::Invoke(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == mainThread_) {
    fn();
    return;
  }
  auto call = std::make_shared<Call>();
  call->fn = &fn;
  call->caller = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  queue_.push_back(call);
  // The queue, not the posted call, carries the work: RunPending may take it first (a stop
  // that waits for sessions), and then the posted call finds nothing to do.
  QMetaObject::invokeMethod(this, [this] { RunPending(); }, Qt::QueuedConnection);
  done_.wait(lock, [&] { return call->done; });
}

void QtInvoker::RunPending() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    auto call = queue_.front();
    queue_.pop_front();
    lock.unlock();
    auto outer = std::exchange(current_, call);
    (*call->fn)();
    current_ = outer;
    if (!call->deferred) Complete(call);
    lock.lock();
  }
}

std::function<void()> QtInvoker::Defer() {
  if (!current_) return {};
  current_->deferred = true;
  return [this, call = current_] { Complete(call); };
}

void QtInvoker::Complete(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mutex_);
  call->done = true;
  done_.notify_all();
}

}  // namespace fernhold::gui
