// A viewer that asks for much and reads nothing holds a bounded amount of the server's memory,
// loses nothing of what it asked for, and holds up no other viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "vncserver/server/tests/FileTransferViewer.h"

namespace fernhold::test {
namespace {

using enum FileTransferContent;

// Resident memory of this process (the server runs in it), in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

class QueueBoundTest : public FileTransferServerFixture {
 protected:
  QueueBoundTest() { server_->MaxQueuedBytes = kBound; }
  static constexpr int64_t kBound = 4 << 20;
};

TEST_F(QueueBoundTest, AViewerThatNeverReadsHoldsBoundedMemoryAndLosesNothing) {
  // About 75 KB of listing per request, 150 requests: 11 MB if nothing held the viewer back.
  for (int i = 0; i < 600; ++i)
    WriteFile(root_ / (std::string(90, 'n') + std::to_string(i)), "");
  auto session = events_.Session(0);
  ASSERT_NE(session, nullptr);
  // Another viewer, with its first picture taken, so that its memory is counted before.
  auto other = Connect();
  auto* screen = screens_.at(0);
  // A generous time-out: under the thread sanitizer, beside other tests, the stuck viewer's
  // listings take most of the machine.
  auto showAndWait = [&](uint32_t colour) {
    screen->Fill({0, 0, 64, 64}, colour);
    return other->WaitUntil([&](const TestViewer& v) { return v.Rgb(5, 5) == colour; }, 60000);
  };
  ASSERT_TRUE(showAndWait(0x112233u)) << other->LastError();
  [[maybe_unused]] const size_t before = ResidentBytes();

  constexpr int kRequests = 150;
  const std::string folder = Wire(root_) + "\\";
  std::vector<uint8_t> request = Record(ftcListRequest, 1, 0, uint32_t(folder.size()));
  request.resize(request.size() + folder.size());
  std::copy(folder.begin(), folder.end(), request.end() - std::ptrdiff_t(folder.size()));
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(viewer_->SendBytes(request));

  // The server stops reading this viewer once its replies reach the bound; the other viewer
  // is served meanwhile.
  size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, session->QueuedBytesSnapshot());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(showAndWait(0x445566u)) << other->LastError();
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, size_t{kBound} + (256 << 10)) << "queued past the bound and one listing";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory aside, so only a plain build can tell.)
  EXPECT_LT(ResidentBytes(), before + 2 * size_t{kBound}) << "resident memory grew past twice the bound";
#endif

  // Once it reads, every listing arrives whole.
  int ends = 0;
  while (ends < kRequests) {
    auto r = ReadFileTransfer(*viewer_, nullptr, 10000);
    ASSERT_TRUE(r) << "after " << ends << " listings: " << viewer_->LastError();
    if (r->parameter == 0) ++ends;
  }
}

}  // namespace
}  // namespace fernhold::test
