// The blanking window under Wine: its styles, layered attributes and place read back from the
// system while shown over a test window, its timer running only while shown, and its
// background painted from the picture file or in black.
#include "vncserver/platform/win32/Win32BlankingWindow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vncserver/platform/win32/tests/Win32TestWindow.h"

namespace fernhold::platform {
namespace {

using testing::TestWindow;

// Whether `above` comes before `below` in the system's z-order of top-level windows.
bool Above(HWND above, HWND below) {
  for (HWND w = GetWindow(above, GW_HWNDNEXT); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == below) return true;
  }
  return false;
}

void ExpectShownOverTheScreen(Win32BlankingWindow& blank) {
  const HWND window = static_cast<HWND>(blank.Handle());
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_TRUE(blank.TimerRunning());
  const LONG exStyle = GetWindowLongA(window, GWL_EXSTYLE);
  EXPECT_EQ(exStyle & (WS_EX_LAYERED | WS_EX_TRANSPARENT), 0x00080000 | 0x00000020);
  EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
  const LONG style = GetWindowLongA(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER));
  COLORREF key = 0;
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(window, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 180);
  EXPECT_EQ(flags, static_cast<DWORD>(LWA_ALPHA));
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(rect.bottom, GetSystemMetrics(SM_CYSCREEN));
}

TEST(Win32BlankingWindowTest, ShownClosedAndShownAgainWithItsTimerOnlyWhileShown) {
  TestWindow& below = TestWindow::Shared();
  ASSERT_TRUE(below.Valid()) << testing::kNoDesktop;
  Win32BlankingWindow blank("no-such-Background.bmp");
  EXPECT_EQ(blank.Handle(), nullptr);
  EXPECT_FALSE(blank.TimerRunning());

  blank.Show();
  TestWindow::Pump(50);
  ExpectShownOverTheScreen(blank);
  const HWND window = static_cast<HWND>(blank.Handle());
  char caption[32] = {};
  GetWindowTextA(window, caption, sizeof caption);
  EXPECT_STREQ(caption, "blank_F");
  // A top-most window raised after the blanking is covered again by the next ticks.
  SetWindowPos(below.Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_TRUE(Above(below.Handle(), window));
  TestWindow::Pump(3 * Win32BlankingWindow::kTimerMilliseconds);
  EXPECT_TRUE(Above(window, below.Handle()));

  blank.Close();
  TestWindow::Pump(50);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(blank.TimerRunning());
  // Closed, the window stays below a window raised now: nothing re-covers the screen.
  SetWindowPos(below.Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  TestWindow::Pump(3 * Win32BlankingWindow::kTimerMilliseconds);
  EXPECT_TRUE(Above(below.Handle(), window));

  blank.Show();
  TestWindow::Pump(50);
  EXPECT_EQ(blank.Handle(), window) << "the same window is shown again";
  ExpectShownOverTheScreen(blank);
  blank.Close();
  EXPECT_FALSE(blank.TimerRunning());
}

// A 24-bit bottom-up picture, its left half one colour and its right half another (0xRRGGBB),
// as a .bmp file.
void WritePicture(const std::filesystem::path& path, int width, int height, uint32_t left,
                  uint32_t right) {
  const int stride = (width * 3 + 3) & ~3;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[static_cast<size_t>(y) * stride + x * 3];
      const uint32_t colour = x < width / 2 ? left : right;
      p[0] = colour & 0xFF;
      p[1] = (colour >> 8) & 0xFF;
      p[2] = (colour >> 16) & 0xFF;
    }
  }
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

// The background painted into a memory surface of the given size; the colours at its corners
// and just left and right of its middle.
std::vector<COLORREF> Painted(Win32BlankingWindow& blank, int width, int height) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP surface = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(dc, surface);
  // Something that is neither black nor the picture.
  RECT all{0, 0, width, height};
  HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
  FillRect(dc, &all, grey);
  DeleteObject(grey);
  blank.PaintBackground(dc);
  std::vector<COLORREF> out = {GetPixel(dc, 0, 0), GetPixel(dc, width - 1, height - 1),
                               GetPixel(dc, width / 2 - 4, height / 2),
                               GetPixel(dc, width / 2 + 4, height / 2)};
  SelectObject(dc, previous);
  DeleteObject(surface);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return out;
}

TEST(Win32BlankingWindowTest, BackgroundIsThePictureStretchedOrBlackWithout) {
  const auto folder = std::filesystem::temp_directory_path() / "fernhold-blank-test";
  std::filesystem::create_directories(folder);
  const auto picture = folder / "Background.bmp";
  WritePicture(picture, 200, 100, 0x20A040, 0x3040C0);

  Win32BlankingWindow withPicture(picture.string());
  const COLORREF green = RGB(0x20, 0xA0, 0x40);
  const COLORREF blue = RGB(0x30, 0x40, 0xC0);
  EXPECT_EQ(Painted(withPicture, 1024, 768), (std::vector<COLORREF>{green, blue, green, blue}))
      << "a 200 x 100 picture is stretched over a 1024 x 768 window";

  Win32BlankingWindow without((folder / "missing.bmp").string());
  const COLORREF black = RGB(0, 0, 0);
  EXPECT_EQ(Painted(without, 64, 48), (std::vector<COLORREF>{black, black, black, black}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace fernhold::platform
