// The viewer harness's pieces, and the harness as a whole against a scripted server.
#include "tests/support/ViewerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/support/VncPassword.h"
#include "tests/support/Xvfb.h"
#include "tests/unit/ScriptedServer.h"

namespace fernhold::test {
namespace {

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

TEST(VncPasswordTest, PasswordFileUsesTheViewersFixedKey) {
  // Reference bytes from standard DES under the fixed key with its bytes bit-reversed.
  struct Case {
    const char* password;
    const char* file;
  };
  const Case cases[] = {
      {"password", "dbd83cfd727a1458"},
      {"password-and-more", "dbd83cfd727a1458"},  // only 8 characters count
      {"test", "2f981dc548e09ec2"},               // shorter ones are zero-padded
      {"secret", "2e2dbf576eb06c9e"},
  };
  for (const auto& c : cases) {
    auto bytes = VncPasswordFileBytes(c.password);
    EXPECT_EQ(HexBytes(bytes.data(), bytes.size()), c.file) << c.password;
  }
  char dir[] = "/tmp/fernhold-passwd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/passwd";
  ASSERT_TRUE(WriteVncPasswordFile(path, "password"));
  std::ifstream file(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(HexBytes(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
            "dbd83cfd727a1458");
  std::remove(path.c_str());
  ::rmdir(dir);
}

Screenshot Picture(int w, int h, std::vector<uint32_t> pixels) { return {w, h, std::move(pixels)}; }

TEST(CompareImagesTest, CountsDifferencesOutsideTheExcludedRectangles) {
  Screenshot a = Picture(4, 3, std::vector<uint32_t>(12, 0x102030));
  Screenshot b = a;
  b.pixels[1 * 4 + 2] = 0x102031;  // (2,1): off by one in blue
  b.pixels[2 * 4 + 0] = 0xFF0000;  // (0,2)
  auto diff = CompareImages(a, b);
  EXPECT_EQ(diff.differing, 2u);
  EXPECT_EQ(diff.firstX, 2);
  EXPECT_EQ(diff.firstY, 1);
  EXPECT_EQ(diff.expected, 0x102030u);
  EXPECT_EQ(diff.actual, 0x102031u);
  EXPECT_NE(diff.ToString().find("(2,1)"), std::string::npos) << diff.ToString();

  diff = CompareImages(a, b, {}, 1);  // within tolerance
  EXPECT_EQ(diff.differing, 1u);
  EXPECT_EQ(diff.firstX, 0);
  EXPECT_EQ(diff.firstY, 2);

  EXPECT_TRUE(CompareImages(a, b, {{2, 1, 1, 1}, {0, 2, 1, 1}}).Same());
  EXPECT_FALSE(CompareImages(a, b, {{2, 1, 1, 1}}).Same());
  EXPECT_TRUE(CompareImages(a, Picture(3, 4, a.pixels)).sizeMismatch);
}

class ScreenshotTest : public ::testing::TestWithParam<int> {};

TEST_P(ScreenshotTest, ReadsBackWhatWasDrawn) {
  Xvfb x(64, 48, GetParam());
  ASSERT_TRUE(x.Running());
  // Colours exact in 5-6-5 as well as in 8-8-8.
  ASSERT_TRUE(FillRectangle(x.Display(), {0, 0, 64, 48}, 0x000000));
  ASSERT_TRUE(FillRectangle(x.Display(), {10, 5, 6, 4}, 0xFF0000));
  ASSERT_TRUE(DrawPixels(x.Display(), 30, 20, 3, 1, {0x00FF00, 0x0000FF, 0xFFFFFF}));
  auto shot = TakeScreenshot(x.Display());
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->width, 64);
  EXPECT_EQ(shot->height, 48);
  EXPECT_EQ(shot->At(9, 5), 0x000000u);
  EXPECT_EQ(shot->At(10, 5), 0xFF0000u);
  EXPECT_EQ(shot->At(15, 8), 0xFF0000u);
  EXPECT_EQ(shot->At(16, 8), 0x000000u);
  EXPECT_EQ(shot->At(30, 20), 0x00FF00u);
  EXPECT_EQ(shot->At(31, 20), 0x0000FFu);
  EXPECT_EQ(shot->At(32, 20), 0xFFFFFFu);
}

TEST(PointerTest, AroundPointerCentresOnTheWarpedPointer) {
  Xvfb x(200, 100);
  ASSERT_TRUE(x.Running());
  ASSERT_TRUE(WarpPointer(x.Display(), 150, 60));
  auto area = AroundPointer(x.Display(), 10);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (PixelRect{140, 50, 20, 20}));
}

INSTANTIATE_TEST_SUITE_P(Depths, ScreenshotTest, ::testing::Values(24, 16));

// ---- The real viewer against a scripted server --------------------------------------------------

// A desktop of colour bars that survive every colour depth the viewer may choose unchanged.
std::vector<uint32_t> Bars(int w, int h) {
  const uint32_t colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  std::vector<uint32_t> rgb(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) rgb[static_cast<size_t>(y) * w + x] = colours[(x / 20 + y / 30) % 8];
  return rgb;
}

// One viewer display and one scripted server with password "sesame" per test.
class ViewerHarnessTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 240;
  void SetUp() override {
    if (ViewerHarness::ViewerBinary().empty()) GTEST_SKIP() << "no VNC viewer installed";
    ASSERT_TRUE(screen_.Running());
  }
  bool Start(const ViewerOptions& options) { return viewer_.Start("127.0.0.1", server_.Port(), options); }

  Xvfb screen_{kWidth, kHeight};
  const std::vector<uint32_t> desktop_ = Bars(kWidth, kHeight);
  ViewerRequests seen_;
  ScriptedServer server_{[this](Peer& peer) {
    ServeDesktop(peer, server_, kWidth, kHeight, desktop_, "sesame", seen_);
  }};
  ViewerHarness viewer_{screen_.Display()};
};

TEST_F(ViewerHarnessTest, FullScreenViewerShowsTheServedDesktop) {
  ASSERT_TRUE(Start({"sesame", {"AutoSelect=0", "PreferredEncoding=Raw"}}));
  auto diff = viewer_.WaitForMatch(Picture(kWidth, kHeight, desktop_));
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer_.Log();
  EXPECT_TRUE(viewer_.Running()) << viewer_.Log();
  std::lock_guard hold(seen_.lock);
  EXPECT_TRUE(seen_.authenticated);
  EXPECT_EQ(seen_.sharedFlag, 1);
}

TEST_F(ViewerHarnessTest, OptionsReachTheViewer) {
  // Low colour makes the viewer ask for an 8-bit format; the bars still show exactly.
  ViewerOptions options{"sesame",
                        {"FullColor=0", "LowColorLevel=1", "AutoSelect=0", "PreferredEncoding=Hextile"}};
  options.shared = false;
  ASSERT_TRUE(Start(options));
  auto diff = viewer_.WaitForMatch(Picture(kWidth, kHeight, desktop_));
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer_.Log();
  std::lock_guard hold(seen_.lock);
  EXPECT_EQ(seen_.sharedFlag, 0);
  ASSERT_FALSE(seen_.pixelFormats.empty());
  EXPECT_EQ(seen_.pixelFormats.back().bpp, 8) << seen_.pixelFormats.back().ToString();
  ASSERT_FALSE(seen_.encodings.empty());
  const auto& encodings = seen_.encodings.back();
  auto firstReal = std::find_if(encodings.begin(), encodings.end(), [](int32_t e) { return e >= 0 && e < 256; });
  ASSERT_NE(firstReal, encodings.end());
  EXPECT_EQ(*firstReal, 5) << "Hextile should come before the other encodings";
}

TEST_F(ViewerHarnessTest, WrongPasswordMakesTheViewerQuit) {
  ASSERT_TRUE(Start({"wrong", {}}));
  EXPECT_TRUE(viewer_.WaitForExit(15000)) << viewer_.Log();
  std::lock_guard hold(seen_.lock);
  EXPECT_FALSE(seen_.authenticated);
}

}  // namespace
}  // namespace fernhold::test
