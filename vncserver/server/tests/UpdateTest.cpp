#include <gtest/gtest.h>

#include "vncserver/encoding/EncodedRects.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

class UpdateTest : public ServerTest {
 protected:
  void Open() {
    Start();
    viewer_ = Connect();
    ASSERT_TRUE(Eventually([&] { return events_.Session(0) != nullptr; }));
    session_ = events_.Session(0);
  }
  void Queue(std::initializer_list<TVNCRectItem> rects) {
    TVNCRectItems items;
    for (auto& r : rects) items.Add(r);
    session_->QueueRects(items, false);
  }
  std::vector<PixelRect> Rects() {
    std::vector<PixelRect> out;
    for (auto& r : viewer_->LastUpdateRects()) out.push_back(r.rect);
    return out;
  }
  std::unique_ptr<TestViewer> viewer_;
  std::shared_ptr<TVNCClientConnection> session_;
};

TEST_F(UpdateTest, SetEncodingsThenOneRequestGivesTwoFullScreenRectangles) {
  Open();
  ASSERT_TRUE(viewer_->SendSetEncodings({16, 5, 0}));
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate()) << viewer_->LastError();
  ASSERT_EQ(viewer_->LastUpdateRects().size(), 2u);
  for (auto& r : viewer_->LastUpdateRects()) {
    EXPECT_EQ(r.rect, (PixelRect{0, 0, 1920, 1080}));
    EXPECT_EQ(r.encoding, 16);
  }
}

TEST_F(UpdateTest, ScaledRectangleIsDividedThenClipped) {
  server_->ServerScale = 2;
  Open();
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  Queue({{101, 51, 203, 99}});
  ASSERT_TRUE(viewer_->SendUpdateRequest(true, 0, 0, 960, 540));
  ASSERT_TRUE(viewer_->ReadUpdate());
  EXPECT_EQ(Rects(), (std::vector<PixelRect>{{50, 25, 51, 24}}));
}

TEST_F(UpdateTest, RectanglesOutsideTheRequestAreDropped) {
  Open();
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  Queue({{500, 500, 532, 532}, {0, 0, 32, 32}});
  ASSERT_TRUE(viewer_->SendUpdateRequest(true, 0, 0, 100, 100));
  ASSERT_TRUE(viewer_->ReadUpdate());
  EXPECT_EQ(Rects(), (std::vector<PixelRect>{{0, 0, 32, 32}}));
  // Dropped, not kept for later.
  EXPECT_EQ(session_->RectListSnapshot().Count(), 0);
}

TEST_F(UpdateTest, ChangesWaitForARequestAndGoTogether) {
  Open();
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  Queue({{0, 0, 32, 32}});
  Queue({{64, 64, 96, 96}});
  EXPECT_TRUE(viewer_->NothingArrives(100));
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  EXPECT_EQ(Rects(), (std::vector<PixelRect>{{0, 0, 32, 32}, {64, 64, 32, 32}}));
}

TEST_F(UpdateTest, UnrequestedChangesStayBoundedAndLoseNothing) {
  Open();
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  for (int i = 0; i < 5000; ++i) {
    const int x = (i * 32) % 1920;
    const int y = ((i * 32) / 1920 * 32) % 1056;
    Queue({{x, y, x + 32, y + 32}});
  }
  EXPECT_LE(session_->RectListSnapshot().Count(), 1025);
  TVNCRectItem covered;
  for (auto& r : session_->RectListSnapshot()) covered = Union(covered, r);
  EXPECT_EQ(covered, (TVNCRectItem{0, 0, 1920, 1056}));
}

TEST_F(UpdateTest, PixelsMatchTheScreenInEveryEncoding) {
  Open();
  auto* screen = screens_.at(0);
  screen->Fill({100, 100, 300, 200}, 0x123456);
  screen->Fill({0, 0, 20, 20}, 0xFF0000);
  for (int32_t encoding : {0, 5, 16}) {
    SCOPED_TRACE(encoding);
    ASSERT_TRUE(viewer_->SendSetEncodings({encoding}));
    ASSERT_TRUE(viewer_->WaitForUpdateCovering({0, 0, 1920, 1080}, 10000));
    EXPECT_TRUE(viewer_->WaitUntil([](const TestViewer& v) {
      return v.Rgb(150, 150) == 0x123456u && v.Rgb(5, 5) == 0xFF0000u && v.Rgb(1000, 900) == 0;
    })) << viewer_->LastError();
  }
}

// Viewers that want a change in the same form get it encoded once; each still decodes it on its
// own stream, whatever it was sent before.
TEST_F(UpdateTest, ViewersInTheSameFormShareOneEncodingOfAChange) {
  Open();
  ASSERT_TRUE(viewer_->SendSetEncodings({16}));
  std::vector<std::unique_ptr<TestViewer>> others;
  for (int32_t encoding : {16, 5}) {
    others.push_back(std::make_unique<TestViewer>());
    ASSERT_TRUE(others.back()->Connect("127.0.0.1", port_));
    ASSERT_TRUE(others.back()->Handshake(kPassword, true));
    ASSERT_TRUE(others.back()->SendSetEncodings({encoding}));
  }
  std::vector<TestViewer*> all = {viewer_.get(), others[0].get(), others[1].get()};
  for (TestViewer* v : all) ASSERT_TRUE(v->WaitForUpdateCovering({0, 0, 1920, 1080}, 10000));

  auto* screen = screens_.at(0);
  for (int frame = 1; frame <= 3; ++frame) {
    const uint64_t encoded = server_->SharedEncodings().Encoded();
    const uint32_t colour = 0x102030u * static_cast<uint32_t>(frame);
    screen->Fill({64, 64, 128, 96}, colour);
    for (TestViewer* v : all) {
      ASSERT_TRUE(v->WaitUntil([&](const TestViewer& t) { return t.Rgb(100, 80) == colour; }))
          << "frame " << frame << ": " << v->LastError();
    }
    // One ZRLE encoding for two viewers, one Hextile encoding for the third.
    EXPECT_EQ(server_->SharedEncodings().Encoded() - encoded, 2u) << "frame " << frame;
  }
}

TEST_F(UpdateTest, AStalledViewerDoesNotHoldUpAnother) {
  Open();
  // The stalled viewer asks for many updates of a busy screen and never reads them.
  TestViewer stalled;
  ASSERT_TRUE(stalled.Connect("127.0.0.1", port_));
  ASSERT_TRUE(stalled.Handshake(kPassword, true));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(stalled.SendUpdateRequest(false));
  auto* screen = screens_.at(0);
  for (int frame = 0; frame < 20; ++frame) {
    screen->Fill({0, 0, 1920, 1080}, static_cast<uint32_t>(frame * 0x010203));
    const uint32_t colour = static_cast<uint32_t>(frame * 0x010203) & 0xFFFFFF;
    // A limit that only has to outlast a busy machine (whole-screen frames under a sanitizer).
    ASSERT_TRUE(viewer_->WaitUntil([&](const TestViewer& v) { return v.Rgb(1000, 500) == colour; },
                                   30000))
        << "frame " << frame << ": " << viewer_->LastError();
  }
  // The host's chat to the stalled viewer returns at once as well.
  auto start = std::chrono::steady_clock::now();
  auto stalledSession = events_.Session(1);
  ASSERT_NE(stalledSession, nullptr);
  stalledSession->SendChatText("still there?");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace fernhold::test
