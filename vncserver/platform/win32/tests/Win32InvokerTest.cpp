// The main-thread invoker on its message-only window: calls from other threads run on the
// thread that made it, in order, whether the host's WaitAndRun or a plain Windows message loop
// drives it, and its end leaves nobody waiting.
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vncserver/platform/win32/Win32Invoker.h"

namespace fernhold::platform {
namespace {

TEST(Win32InvokerTest, CallsFromOtherThreadsRunOnTheMainThreadInOrder) {
  Win32Invoker invoker;
  ASSERT_TRUE(invoker.Created()) << invoker.Error();
  const DWORD mainThread = GetCurrentThreadId();
  constexpr int kCalls = 50;
  // Touched only by the calls, which all run on the main thread.
  std::vector<int> seen[2];
  int offMain = 0;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        invoker.Invoke([&, w, i] {
          if (GetCurrentThreadId() != mainThread) ++offMain;
          seen[w].push_back(i);
        });
      }
      ++finished;
    });
  }
  const DWORD start = GetTickCount();
  while (finished < 2 && GetTickCount() - start < 20000) invoker.WaitAndRun(100);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(offMain, 0);
  for (const auto& calls : seen) {
    ASSERT_EQ(calls.size(), size_t{kCalls});
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i], i);
  }
}

TEST(Win32InvokerTest, OnTheMainThreadACallRunsAtOnce) {
  Win32Invoker invoker;
  bool ran = false;
  invoker.Invoke([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Win32InvokerTest, APlainMessageLoopRunsTheCalls) {
  Win32Invoker invoker;
  ASSERT_TRUE(invoker.Created()) << invoker.Error();
  const DWORD mainThread = GetCurrentThreadId();
  DWORD ranOn = 0;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The call itself ends the loop, which only dispatches messages and knows no invoker.
    invoker.Invoke([&] {
      ranOn = GetCurrentThreadId();
      PostQuitMessage(0);
    });
    done = true;
  });
  // A loop the invoker never wakes would wait for ever: the watchdog ends it with code 1.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) Sleep(50);
    if (!done) PostThreadMessageA(mainThread, WM_QUIT, 1, 0);
  });
  MSG message;
  BOOL got;
  while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) DispatchMessageA(&message);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(message.wParam, 0u) << "the message loop never ran the call";
  worker.join();
  watchdog.join();
  EXPECT_EQ(ranOn, mainThread);
}

TEST(Win32InvokerTest, EndingLeavesNobodyWaiting) {
  // Nothing pending: made and ended at once, on the main thread, as a host that fails early.
  { Win32Invoker idle; }

  // A call waiting when the invoker ends runs then, on the main thread; nobody waits forever.
  auto invoker = std::make_unique<Win32Invoker>();
  ASSERT_TRUE(invoker->Created()) << invoker->Error();
  const DWORD mainThread = GetCurrentThreadId();
  DWORD ranOn = 0;
  std::thread worker([&] { invoker->Invoke([&] { ranOn = GetCurrentThreadId(); }); });
  // The call is queued once its wake-up has reached the main thread's message queue.
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_POSTMESSAGE), WAIT_OBJECT_0);
  invoker.reset();
  worker.join();
  EXPECT_EQ(ranOn, mainThread);
}

// What the end relies on: once the queue is closed, a call from another thread returns at once
// without running, rather than waiting for a main loop that is gone.
TEST(Win32InvokerTest, AfterTheEndACallReturnsWithoutRunning) {
  struct Closable : QueueInvoker {
    using QueueInvoker::Close;
  } invoker;
  invoker.Close();
  std::atomic<bool> ran{false};
  std::thread worker([&] { invoker.Invoke([&] { ran = true; }); });
  worker.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace fernhold::platform
