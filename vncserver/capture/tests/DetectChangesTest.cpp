#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vncserver/capture/DetectChanges.h"

namespace fernhold {
namespace {

// Two frames of one size; Change makes a pixel of the capture differ from the reference.
class Frames {
 public:
  Frames(int width, int height, int bytesPerPixel)
      : width_(width),
        height_(height),
        bytes_(bytesPerPixel),
        stride_((width * bytesPerPixel + 3) & ~3),
        capture_(static_cast<size_t>(stride_) * height, 0x5A),
        reference_(capture_) {}
  void Change(int x, int y) { capture_[static_cast<size_t>(y) * stride_ + x * bytes_] ^= 0xFF; }
  CaptureFrames View() {
    return {capture_.data(), reference_.data(), width_, height_, stride_, bytes_};
  }
  bool InStep() const { return capture_ == reference_; }

 private:
  int width_, height_, bytes_, stride_;
  std::vector<uint8_t> capture_, reference_;
};

struct Pixel {
  int x, y;
};

struct DetectCase {
  const char* name;
  int width, height, bytesPerPixel;
  TVNCRectItem area;
  std::vector<Pixel> changed;
  std::vector<TVNCRectItem> expected;
};

class DetectChangesCases : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectChangesCases, ReportsMergedBlocksAndCatchesUpTheReference) {
  const DetectCase& c = GetParam();
  Frames frames(c.width, c.height, c.bytesPerPixel);
  for (const Pixel& p : c.changed) frames.Change(p.x, p.y);

  TVNCRectItems list;
  DetectChanges(frames.View(), c.area, list);
  EXPECT_EQ(std::vector<TVNCRectItem>(list.begin(), list.end()), c.expected);

  // Whatever was reported is now in the reference: the same comparison finds nothing more.
  TVNCRectItems again;
  DetectChanges(frames.View(), c.area, again);
  EXPECT_EQ(again.Count(), 0);
}

const TVNCRectItem kFullHd{0, 0, 1920, 1080};

INSTANTIATE_TEST_SUITE_P(
    Blocks, DetectChangesCases,
    testing::Values(
        DetectCase{"OnePixel", 1920, 1080, 4, kFullHd, {{100, 50}}, {{96, 32, 128, 64}}},
        DetectCase{"UnchangedFrame", 1920, 1080, 4, kFullHd, {}, {}},
        DetectCase{"AdjacentBlocksInABand",
                   1920,
                   1080,
                   4,
                   kFullHd,
                   {{40, 5}, {70, 20}},
                   {{32, 0, 96, 32}}},
        DetectCase{"SameColumnsInConsecutiveBands",
                   1920,
                   1080,
                   4,
                   kFullHd,
                   {{40, 5}, {60, 40}},
                   {{32, 0, 64, 64}}},
        DetectCase{"TwoColumnRanges",
                   1920,
                   1080,
                   4,
                   kFullHd,
                   {{5, 5}, {200, 31}},
                   {{0, 0, 32, 32}, {192, 0, 224, 32}}},
        DetectCase{"DifferentColumnsDoNotMerge",
                   1920,
                   1080,
                   4,
                   kFullHd,
                   {{40, 5}, {40, 40}, {70, 40}},
                   {{32, 0, 64, 32}, {32, 32, 96, 64}}},
        DetectCase{"LastBandIs24RowsHigh",
                   1920,
                   1080,
                   4,
                   kFullHd,
                   {{1919, 1079}},
                   {{1888, 1056, 1920, 1080}}},
        DetectCase{"LastBlockEndsAtTheRightEdge",
                   1000,
                   100,
                   4,
                   {0, 0, 1000, 100},
                   {{999, 0}},
                   {{992, 0, 1000, 32}}},
        DetectCase{"GridAnchoredAtTheArea",
                   1920,
                   1080,
                   4,
                   {10, 10, 200, 200},
                   {{45, 45}},
                   {{42, 42, 74, 74}}},
        DetectCase{"OutsideTheAreaIgnored", 1920, 1080, 4, {0, 0, 64, 64}, {{100, 50}}, {}},
        DetectCase{"SixteenBitLeftAlignedToEvenPixel",
                   640,
                   480,
                   2,
                   {33, 0, 200, 64},
                   {{32, 10}},
                   {{32, 0, 64, 32}}},
        DetectCase{"AreaClippedToTheFrame",
                   100,
                   100,
                   4,
                   {-50, -50, 500, 500},
                   {{99, 99}},
                   {{96, 96, 100, 100}}}),
    [](const testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(DetectChanges, ExtendsARectangleAlreadyInTheListFromTheBandAbove) {
  Frames frames(1920, 1080, 4);
  frames.Change(100, 50);
  TVNCRectItems list;
  list.Add({96, 0, 128, 32});  // e.g. found by the cursor step of the same cycle
  DetectChanges(frames.View(), kFullHd, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], (TVNCRectItem{96, 0, 128, 64}));
}

TEST(DetectChanges, CopiesOnlyTheChangedBlocksIntoTheReference) {
  Frames frames(256, 64, 4);
  frames.Change(10, 10);   // inside the compared area
  frames.Change(200, 10);  // outside it: must still show up in a later comparison
  TVNCRectItems list;
  DetectChanges(frames.View(), {0, 0, 64, 64}, list);
  EXPECT_FALSE(frames.InStep());
  list.Clear();
  DetectChanges(frames.View(), {0, 0, 256, 64}, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], (TVNCRectItem{192, 0, 224, 32}));
  EXPECT_TRUE(frames.InStep());
}

}  // namespace
}  // namespace fernhold
