#include <gtest/gtest.h>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

class MessageLoopTest : public ServerTest {
 protected:
  // A connected viewer, its session, and the first full-screen update already taken.
  void SetUp() override {
    Start();
    viewer_ = Connect();
    ASSERT_TRUE(Eventually([&] { return events_.Session(0) != nullptr; }));
    session_ = events_.Session(0);
  }
  // Asks for one update and returns the encodings of its rectangles.
  std::vector<int32_t> UpdateEncodings() {
    std::vector<int32_t> encodings;
    EXPECT_TRUE(viewer_->SendUpdateRequest(true));
    EXPECT_TRUE(viewer_->ReadUpdate()) << viewer_->LastError();
    for (auto& r : viewer_->LastUpdateRects()) encodings.push_back(r.encoding);
    return encodings;
  }
  // True when the session is still reading messages in step: a request is answered.
  bool StillInStep() {
    session_->QueueRects(OneRect({0, 0, 32, 32}), false);
    if (!viewer_->SendUpdateRequest(true)) return false;
    return viewer_->ReadUpdate();
  }
  static TVNCRectItems OneRect(TVNCRectItem r) {
    TVNCRectItems items;
    items.Add(r);
    return items;
  }
  std::unique_ptr<TestViewer> viewer_;
  std::shared_ptr<TVNCClientConnection> session_;
};

struct EncodingCase {
  std::vector<int32_t> list;
  int32_t expected;
};

class EncodingChoiceTest : public MessageLoopTest,
                           public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingChoiceTest, EveryRectangleUsesTheChosenEncoding) {
  ASSERT_TRUE(viewer_->SendSetEncodings(GetParam().list));
  // The full screen queued at log-on and again after SetEncodings: two rectangles.
  EXPECT_EQ(UpdateEncodings(), (std::vector<int32_t>{GetParam().expected, GetParam().expected}));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, EncodingChoiceTest,
    ::testing::Values(EncodingCase{{7, 16, 5, 0}, 5},        // Tight first: Hextile is listed
                      EncodingCase{{16, 5, 0}, 16},          // ZRLE first
                      EncodingCase{{5, 16, 0}, 5},           // Hextile first, ZRLE later
                      EncodingCase{{1, 2}, 0},               // CopyRect and RRE only: Raw
                      EncodingCase{{-239, 5, 0}, 5},         // a pseudo-encoding first
                      EncodingCase{{-239, 1, 0}, 0},         // ...without Hextile
                      EncodingCase{{0, 1}, 0}));

TEST_F(MessageLoopTest, TwoRequestsCountTwiceAndKeepTheLatestRectangle) {
  // Let the log-on update go first, so the two requests below stay outstanding.
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  ASSERT_TRUE(viewer_->SendUpdateRequest(true, 1, 2, 3, 4));
  ASSERT_TRUE(viewer_->SendUpdateRequest(true, 10, 20, 30, 40));
  EXPECT_TRUE(Eventually([&] { return session_->UpdateRequestCountSnapshot() == 2; }));
  EXPECT_EQ(session_->RequestedRectSnapshot(), (TVNCRectItem{10, 20, 40, 60}));
}

TEST_F(MessageLoopTest, NonIncrementalRequestQueuesItsAreaUnlessCovered) {
  ASSERT_TRUE(viewer_->SendUpdateRequest(true));
  ASSERT_TRUE(viewer_->ReadUpdate());
  ASSERT_TRUE(viewer_->SendUpdateRequest(false, 8, 8, 16, 16));
  ASSERT_TRUE(viewer_->ReadUpdate());
  ASSERT_EQ(viewer_->LastUpdateRects().size(), 1u);
  EXPECT_EQ(viewer_->LastUpdateRects()[0].rect, (PixelRect{8, 8, 16, 16}));
}

TEST_F(MessageLoopTest, UnknownAndUnparsedMessagesKeepTheStreamInStep) {
  // Types 8, 10 and 15 carry bodies of 3, 5 and 3 bytes; 1 and 200 carry none.
  ASSERT_TRUE(viewer_->SendBytes({8, 1, 2, 3, 10, 1, 2, 3, 4, 5, 15, 0, 0, 0, 1, 200}));
  // ClientCutText of 0 bytes, then a long one that must be drained, not allocated.
  ASSERT_TRUE(viewer_->SendClientCutText(""));
  ASSERT_TRUE(viewer_->SendClientCutText(std::string(100000, 'x')));
  EXPECT_TRUE(StillInStep()) << viewer_->LastError();
}

TEST_F(MessageLoopTest, ViewerInputIsReadButDroppedWhenDisabled) {
  server_->DisableViewerInput = true;
  ASSERT_TRUE(viewer_->SendKeyEvent(true, 'a'));
  ASSERT_TRUE(viewer_->SendKeyEvent(false, 'a'));
  ASSERT_TRUE(viewer_->SendPointerEvent(1, 10, 10));
  ASSERT_TRUE(StillInStep());
  EXPECT_TRUE(keyboardLog_.Events().empty());
  EXPECT_TRUE(pointerLog_.Events().empty());
}

TEST_F(MessageLoopTest, ViewerInputReachesTheDevices) {
  ASSERT_TRUE(viewer_->SendKeyEvent(true, 'a'));
  ASSERT_TRUE(viewer_->SendKeyEvent(false, 'a'));
  ASSERT_TRUE(viewer_->SendPointerEvent(0, 10, 10));
  ASSERT_TRUE(StillInStep());
  EXPECT_FALSE(keyboardLog_.Events().empty());
  EXPECT_FALSE(pointerLog_.Events().empty());
}

TEST_F(MessageLoopTest, ChatTextAndCodesReachTheHost) {
  auto chat = [&](int32_t length, const std::string& text) {
    std::vector<uint8_t> m(8, 0);
    m[0] = 11;
    WriteBE32(&m[4], static_cast<uint32_t>(length));
    m.insert(m.end(), text.begin(), text.end());
    return viewer_->SendBytes(m);
  };
  ASSERT_TRUE(chat(5, "hello"));
  ASSERT_TRUE(chat(-2, ""));
  ASSERT_TRUE(chat(0, ""));
  ASSERT_TRUE(chat(16385, std::string(16385, 'y')));  // too long: dropped, stream in step
  ASSERT_TRUE(chat(16384, std::string(16384, 'z')));
  ASSERT_TRUE(chat(4, "gr\xFC\xDF"));  // Windows-1252 on the wire, UTF-8 for the host
  ASSERT_TRUE(StillInStep());
  std::lock_guard lock(events_.mutex);
  ASSERT_EQ(events_.chats.size(), 5u);
  EXPECT_EQ(events_.chats[4].first, "gr\u00FC\u00DF");
  EXPECT_EQ(events_.chats[0], (std::pair<std::string, int32_t>{"hello", 5}));
  EXPECT_EQ(events_.chats[1], (std::pair<std::string, int32_t>{"hello", -2}));
  EXPECT_EQ(events_.chats[2], (std::pair<std::string, int32_t>{"", 0}));
  EXPECT_EQ(events_.chats[3].first.size(), 16384u);
}

TEST_F(MessageLoopTest, ChatFromTheHostArrivesWhole) {
  session_->SendChatText("hi \u20AC");
  session_->SendChatCode(-1);
  ASSERT_EQ(viewer_->ReadMessage(), 11);
  EXPECT_EQ(viewer_->ReadExactly(11),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 4, 'h', 'i', ' ', 0x80}));
  ASSERT_EQ(viewer_->ReadMessage(), 11);
  EXPECT_EQ(viewer_->ReadExactly(7), (std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MessageLoopTest, ServerInputSwitchesLocalInputAndBlanksTheMonitor) {
  server_->EnableBlankMonitor = true;
  actions_.ClearCalls();
  for (uint8_t status : {1, 0, 1, 2}) ASSERT_TRUE(viewer_->SendBytes({9, status, 0, 0}));
  ASSERT_TRUE(StillInStep());
  EXPECT_EQ(actions_.Calls(),
            (std::vector<std::string>{
                "SetKeyboardFilter(1)", "SetMouseFilter(1)", "SetMonitorPower(1)",
                "SetKeyboardFilter(0)", "SetMouseFilter(0)", "SetMonitorPower(0)",
                "SetKeyboardFilter(1)", "SetMouseFilter(1)", "SetMonitorPower(1)",
                "SetKeyboardFilter(0)", "SetMouseFilter(0)", "SetMonitorPower(0)"}));
  EXPECT_FALSE(server_->DisableLocalInput);
}

// The calls about local input and the monitor (the last viewer's wallpaper step is another
// matter).
std::vector<std::string> InputCalls(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.find("Wallpaper") == std::string::npos) out.push_back(c);
  return out;
}

// With EnableAlpahBlending the blanking window hides the screen instead of the monitor going
// dark; a backend without such a window (X11) powers the monitor down all the same.
TEST_F(MessageLoopTest, AlphaBlendingBlanksWithTheWindowWhereTheBackendHasOne) {
  server_->EnableBlankMonitor = true;
  server_->EnableAlpahBlending = true;
  actions_.ClearCalls();
  ASSERT_TRUE(viewer_->SendBytes({9, 1, 0, 0}));
  ASSERT_TRUE(viewer_->SendBytes({9, 0, 0, 0}));
  ASSERT_TRUE(StillInStep());
  EXPECT_EQ(actions_.Calls(),
            (std::vector<std::string>{"SetKeyboardFilter(1)", "SetMouseFilter(1)",
                                      "SetMonitorPower(1)", "SetKeyboardFilter(0)",
                                      "SetMouseFilter(0)", "SetMonitorPower(0)"}));

  platform_.blankingWindow = &actions_;
  actions_.ClearCalls();
  for (uint8_t status : {1, 0, 1}) ASSERT_TRUE(viewer_->SendBytes({9, status, 0, 0}));
  ASSERT_TRUE(StillInStep());
  // Settings changed while blanked: the window still goes when input comes back.
  server_->EnableAlpahBlending = false;
  ASSERT_TRUE(viewer_->SendBytes({9, 0, 0, 0}));
  ASSERT_TRUE(StillInStep());
  EXPECT_EQ(actions_.Calls(),
            (std::vector<std::string>{
                "SetKeyboardFilter(1)", "SetMouseFilter(1)", "ShowBlankingWindow",
                "SetKeyboardFilter(0)", "SetMouseFilter(0)", "CloseBlankingWindow",
                "SetKeyboardFilter(1)", "SetMouseFilter(1)", "ShowBlankingWindow",
                "SetKeyboardFilter(0)", "SetMouseFilter(0)", "CloseBlankingWindow",
                "SetMonitorPower(0)"}));

  // A viewer that leaves blanked takes the window with it.
  server_->EnableAlpahBlending = true;
  ASSERT_TRUE(viewer_->SendBytes({9, 1, 0, 0}));
  ASSERT_TRUE(StillInStep());
  actions_.ClearCalls();
  viewer_->Close();
  EXPECT_TRUE(Eventually([&] {
    const auto calls = InputCalls(actions_.Calls());
    return !calls.empty() && calls.back() == "CloseBlankingWindow";
  })) << Joined(actions_.Calls());
  platform_.blankingWindow = nullptr;
}


// What a viewer switched off comes back when it leaves; what the host switched off stays off.
TEST_F(MessageLoopTest, LocalInputAndMonitorComeBackWhenTheViewerThatTookThemLeaves) {
  server_->EnableBlankMonitor = true;
  actions_.ClearCalls();
  ASSERT_TRUE(viewer_->SendBytes({9, 1, 0, 0}));
  ASSERT_TRUE(StillInStep());
  viewer_->Close();
  const std::vector<std::string> expected = {"SetKeyboardFilter(1)", "SetMouseFilter(1)",
                                             "SetMonitorPower(1)",   "SetKeyboardFilter(0)",
                                             "SetMouseFilter(0)",    "SetMonitorPower(0)"};
  EXPECT_TRUE(Eventually([&] { return InputCalls(actions_.Calls()) == expected; }))
      << Joined(actions_.Calls());
  EXPECT_FALSE(server_->DisableLocalInput);

  // The host's own choice is not undone by a viewer leaving; a stop gives back only what
  // viewers took.
  server_->SetDisableLocalInput(true);
  auto second = Connect();
  ASSERT_TRUE(second->SendBytes({9, 1, 0, 0}));
  ASSERT_TRUE(second->SendUpdateRequest(false));
  ASSERT_TRUE(second->ReadUpdate());
  actions_.ClearCalls();
  second->Close();
  ASSERT_TRUE(Eventually([&] { return events_.Disconnected() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(InputCalls(actions_.Calls()).empty()) << Joined(actions_.Calls());
  EXPECT_TRUE(server_->DisableLocalInput);
}

TEST_F(MessageLoopTest, StopGivesBackWhatAViewerSwitchedOff) {
  ASSERT_TRUE(viewer_->SendBytes({9, 1, 0, 0}));
  ASSERT_TRUE(StillInStep());
  actions_.ClearCalls();
  server_->StopServer();
  EXPECT_EQ(InputCalls(actions_.Calls()),
            (std::vector<std::string>{"SetKeyboardFilter(0)", "SetMouseFilter(0)"}));
}

struct BadFormat {
  const char* what;
  WireFormat format;
};

class BadPixelFormatTest : public MessageLoopTest,
                           public ::testing::WithParamInterface<BadFormat> {};

TEST_P(BadPixelFormatTest, ClosesTheSession) {
  ASSERT_TRUE(viewer_->SendSetPixelFormat(GetParam().format));
  EXPECT_TRUE(viewer_->WaitForPeerClose());
  EXPECT_TRUE(Eventually([&] { return events_.Disconnected() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BadPixelFormatTest,
    ::testing::Values(BadFormat{"24 bpp", {24, 24, false, true, 255, 255, 255, 16, 8, 0}},
                      BadFormat{"zero maximum", {32, 24, false, true, 0, 255, 255, 16, 8, 0}},
                      BadFormat{"shift past the pixel", {16, 16, false, true, 31, 63, 31, 16, 5, 0}},
                      BadFormat{"channel wider than the pixel", {8, 8, false, true, 255, 7, 3, 2, 0, 6}}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

}  // namespace
}  // namespace fernhold::test
