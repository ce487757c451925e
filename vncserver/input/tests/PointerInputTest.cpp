#include <gtest/gtest.h>

#include <vector>

#include "vncserver/input/PointerInput.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/base/ByteOrder.h"

namespace fernhold {
namespace {

using namespace platform;
using Events = std::vector<RecordedInput>;

constexpr uint32_t Abs = kMouseAbsolute, Move = kMouseMove, Wheel = kMouseWheel;

class PointerInputTest : public ::testing::Test {
 protected:
  void Send(uint8_t mask, uint16_t x, uint16_t y, int scale = 1) {
    uint8_t message[6] = {5, mask};
    WriteBE16(message + 2, x);
    WriteBE16(message + 4, y);
    pointer_.HandlePointerEvent(message, scale);
  }
  Events Taken() {
    Events events = log_.Events();
    log_.Clear();
    return events;
  }
  // The flags of each event since the last call.
  std::vector<uint32_t> TakenFlags() {
    std::vector<uint32_t> flags;
    for (const RecordedInput& event : Taken()) flags.push_back(event.flags);
    return flags;
  }

  RecordingInputLog log_;
  RecordingPointer device_{log_, 1024, 768};
  int notices_ = 0;
  TPointerInput pointer_{device_, [this] { ++notices_; }};
};

TEST(NormalisedPositionTest, RoundsToNearestWithHalvesToEven) {
  struct Case {
    uint32_t x;
    int extent;
    int expected;
  };
  const Case cases[] = {
      {767, 768, 65450},                        // 65449.67
      {384, 1280, 19660},                       // 19660.5: the even neighbour is below
      {128, 1280, 6554},                        // 6553.5: the even neighbour is above
      {0, 1024, 0},       {1023, 1024, 65471},  // 65470.94
      {1, 3, 21845},      {2, 3, 43690},       {5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalisedPosition(c.x, c.extent), c.expected) << c.x << " on " << c.extent;
  }
}

TEST_F(PointerInputTest, PositionIsNormalisedToTheScreenReadAtThatMoment) {
  Send(0, 1023, 767);
  device_.SetScreenSize(1280, 1024);
  Send(0, 384, 767);
  EXPECT_EQ(Taken(),
            (Events{MouseInput(Abs | Move, 65471, 65450), MouseInput(Abs | Move, 19660, 49087)}));
}

TEST_F(PointerInputTest, ServerScaleMultipliesViewerCoordinates) {
  Send(0, 100, 50, 2);
  EXPECT_EQ(pointer_.LastPointerX(), 200);
  EXPECT_EQ(pointer_.LastPointerY(), 100);
  EXPECT_EQ(Taken(), (Events{MouseInput(Abs | Move, NormalisedPosition(200, 1024),
                                        NormalisedPosition(100, 768))}));
  Send(0, 40000, 100, 2);  // only the low 16 bits of the product are kept
  EXPECT_EQ(pointer_.LastPointerX(), 80000 & 0xFFFF);
}

TEST_F(PointerInputTest, MoveFlagOnlyWhenThePositionChanged) {
  Send(0, 0, 0);  // the state starts at (0, 0)
  Send(0, 10, 0);
  Send(0, 10, 0);
  Send(0, 10, 1);
  EXPECT_EQ(TakenFlags(), (std::vector<uint32_t>{Abs, Abs | Move, Abs, Abs | Move}));
}

TEST_F(PointerInputTest, ButtonAndWheelSequences) {
  struct Case {
    const char* name;
    bool swapped;
    std::vector<uint8_t> masks;
    std::vector<uint32_t> flags;
  };
  const Case cases[] = {
      {"left", false, {1, 0}, {Abs | kMouseLeftDown, Abs | kMouseLeftUp}},
      {"left swapped", true, {1, 0}, {Abs | kMouseRightDown, Abs | kMouseRightUp}},
      {"middle", false, {2, 0}, {Abs | kMouseMiddleDown, Abs | kMouseMiddleUp}},
      {"right", false, {4, 0}, {Abs | kMouseRightDown, Abs | kMouseRightUp}},
      {"right swapped", true, {4, 0}, {Abs | kMouseLeftDown, Abs | kMouseLeftUp}},
      {"held", false, {1, 1, 3}, {Abs | kMouseLeftDown, Abs, Abs | kMouseMiddleDown}},
      {"wheel up once", false, {8, 0}, {Abs | Wheel, Abs}},
      {"wheel up twice", false, {8, 8}, {Abs | Wheel, Abs | Wheel}},
      {"wheel down", false, {16}, {Abs | Wheel}},
      {"both wheel bits", false, {24}, {Abs | Wheel}},
      {"upper bits ignored", false, {0xE0, 0}, {Abs, Abs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingInputLog log;
    RecordingPointer device(log, 1024, 768);
    device.SetButtonsSwapped(c.swapped);
    TPointerInput pointer(device, {});
    for (uint8_t mask : c.masks) {
      uint8_t message[6] = {5, mask, 0, 7, 0, 9};
      pointer.HandlePointerEvent(message, 1);
    }
    Events events = log.Events();
    ASSERT_EQ(events.size(), c.flags.size());
    for (size_t i = 0; i < events.size(); ++i) {
      // The first message moves the pointer to (7, 9); later ones stand still.
      EXPECT_EQ(events[i].flags & ~Move, c.flags[i]) << i;
      EXPECT_EQ((events[i].flags & Move) != 0, i == 0) << i;
    }
  }
}

TEST_F(PointerInputTest, WheelDataIsOneStepSignedByDirection) {
  Send(8, 0, 0);
  Send(16, 0, 0);
  Send(24, 0, 0);
  Events events = Taken();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].wheelData, 120);
  EXPECT_EQ(events[1].wheelData, -120);
  EXPECT_EQ(events[2].wheelData, -120);
}

TEST_F(PointerInputTest, EveryEventNotifiesTheCaptureThread) {
  Send(0, 0, 0);
  Send(0, 0, 0);
  Send(1, 5, 5);
  EXPECT_EQ(notices_, 3);
}

TEST_F(PointerInputTest, ReleaseAllLiftsTheButtonsStillHeld) {
  Send(5, 10, 10);  // left and right down
  Send(7, 10, 10);  // middle too
  Send(5, 10, 10);  // middle up again
  Taken();
  pointer_.ReleaseAll();
  EXPECT_EQ(Taken(),
            (Events{MouseInput(Abs | kMouseLeftUp | kMouseRightUp, NormalisedPosition(10, 1024),
                               NormalisedPosition(10, 768))}));
  EXPECT_EQ(pointer_.LastButtonMask(), 0);
  pointer_.ReleaseAll();
  EXPECT_TRUE(Taken().empty());
}

TEST_F(PointerInputTest, ReleaseAllLiftsThePhysicalButtonThatWentDown) {
  device_.SetButtonsSwapped(true);
  Send(1, 0, 0);
  device_.SetButtonsSwapped(false);  // the user changes the setting mid-press
  Taken();
  pointer_.ReleaseAll();
  EXPECT_EQ(TakenFlags(), (std::vector<uint32_t>{Abs | kMouseRightUp}));
}

TEST_F(PointerInputTest, DestroyingReleasesHeldButtons) {
  {
    TPointerInput pointer(device_, {});
    uint8_t message[6] = {5, 2, 0, 0, 0, 0};
    pointer.HandlePointerEvent(message, 1);
  }
  EXPECT_EQ(TakenFlags(), (std::vector<uint32_t>{Abs | kMouseMiddleDown, Abs | kMouseMiddleUp}));
}

}  // namespace
}  // namespace fernhold
