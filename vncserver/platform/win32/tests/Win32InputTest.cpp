// Viewer input through the core's keymapper and pointer handling into keybd_event and
// mouse_event, as a window of the test receives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vncserver/input/Keymapper.h"
#include "vncserver/input/PointerInput.h"
#include "vncserver/platform/win32/Win32Keyboard.h"
#include "vncserver/platform/win32/Win32Pointer.h"
#include "vncserver/platform/win32/tests/Win32TestWindow.h"

namespace fernhold::platform {
namespace {

using testing::kNoDesktop;
using testing::TestWindow;

// Keysyms as a viewer sends them; printable characters are sent as their own codes, such as 'a'
// and '!' in the cases below.
constexpr uint32_t kShiftL = 0xFFE1;
constexpr uint32_t kReturn = 0xFF0D;

struct KeyStroke {
  uint32_t keysym;
  bool down;
};

// characters is the text the window receives as WM_CHAR; keysDown lists the virtual keys of its
// WM_KEYDOWN messages.
struct TypingCase {
  const char* name;
  std::vector<KeyStroke> strokes;
  std::string characters;
  std::vector<int> keysDown;  // WM_KEYDOWN virtual keys, in order
};

// Presses and releases each keysym in turn. For example, Typed({'a', 'z'}) gives a down, a up, z
// down, z up.
std::vector<KeyStroke> Typed(std::initializer_list<uint32_t> keysyms) {
  std::vector<KeyStroke> strokes;
  for (uint32_t keysym : keysyms) {
    strokes.push_back({keysym, true});
    strokes.push_back({keysym, false});
  }
  return strokes;
}

TEST(Win32Keyboard, TypedCharactersArriveShiftedAndUnshifted) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  // Holding Shift for a small letter gives VK_SHIFT twice: Shift is lifted for the 'a' and pressed
  // again after it. Holding Shift for a capital needs no change, so it appears once.
  const std::vector<TypingCase> cases = {
      {"unshifted letters and digits", Typed({'a', 'z', '1'}), "az1", {'A', 'Z', '1'}},
      {"shifted capitals and punctuation",
       Typed({'A', '!', '?'}),
       "A!?",
       {VK_SHIFT, 'A', VK_SHIFT, '1', VK_SHIFT, VK_OEM_2}},
      {"a small letter while the viewer holds Shift",
       {{kShiftL, true}, {'a', true}, {'a', false}, {kShiftL, false}},
       "a",
       {VK_SHIFT, 'A', VK_SHIFT}},
      {"a capital while the viewer holds Shift", {{kShiftL, true}, {'B', true}, {'B', false}, {kShiftL, false}},
       "B",
       {VK_SHIFT, 'B'}},
      {"Return from the key table", Typed({kReturn}), "\r", {VK_RETURN}},
  };
  for (const TypingCase& c : cases) {
    SCOPED_TRACE(c.name);
    window.ClearMessages();
    // A fresh keyboard and keymapper for each case, so no modifier state carries over from the
    // case before.
    Win32Keyboard keyboard;
    TKeymapper keymapper(keyboard);
    // A second argument of -1 is a press and 0 a release.
    for (const KeyStroke& stroke : c.strokes) keymapper.KeyEvent(stroke.keysym, stroke.down ? -1 : 0);
    EXPECT_TRUE(TestWindow::PumpUntil([&] { return window.Characters().size() >= c.characters.size(); }));
    // The extra pumping catches stray messages that arrive late and would break the exact
    // comparisons below.
    TestWindow::Pump(50);
    EXPECT_EQ(window.Characters(), c.characters);
    EXPECT_EQ(window.KeysDown(), c.keysDown);
    EXPECT_FALSE(keyboard.KeyDown(VK_SHIFT)) << "a modifier was left down";
  }
}

TEST(Win32Keyboard, TheKeyboardLayoutAnswersCharacters) {
  Win32Keyboard keyboard;
  // 'a' is typed with the 'A' virtual key and no Shift.
  const CharacterKey small = keyboard.KeyForCharacter('a');
  EXPECT_TRUE(small.found);
  EXPECT_EQ(small.key, static_cast<uint32_t>('A'));
  EXPECT_FALSE(small.shift);
  // '!' needs Shift with the '1' key and no other modifier.
  const CharacterKey bang = keyboard.KeyForCharacter('!');
  EXPECT_TRUE(bang.found);
  EXPECT_EQ(bang.key, static_cast<uint32_t>('1'));
  EXPECT_TRUE(bang.shift);
  EXPECT_FALSE(bang.control || bang.alt || bang.altGr);
}

// A session that ends while its viewer holds keys leaves none of them down.
TEST(Win32Keyboard, KeysHeldWhenTheSessionEndsAreReleased) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  Win32Keyboard keyboard;
  {
    TKeymapper keymapper(keyboard);
    keymapper.KeyEvent(kShiftL, -1);
    keymapper.KeyEvent('x', -1);
    // The keymapper goes out of scope after this, and its end must release both keys it holds.
    TestWindow::Pump(50);
    EXPECT_TRUE(keyboard.KeyDown(VK_SHIFT));
    EXPECT_TRUE(keyboard.KeyDown('X'));
  }
  TestWindow::Pump(50);
  EXPECT_FALSE(keyboard.KeyDown(VK_SHIFT));
  EXPECT_FALSE(keyboard.KeyDown('X'));
}

// Builds the 6-byte pointer event: type 5, the button mask, then x and y as big-endian 16-bit
// values. For example, x 130 gives the bytes 0 and 130.
void SendPointer(TPointerInput& pointer, uint8_t mask, uint16_t x, uint16_t y, int scale) {
  const uint8_t message[6] = {5, mask, static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x),
                              static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y)};
  pointer.HandlePointerEvent(message, scale);
}

struct ClickCase {
  const char* name;
  uint8_t mask;
  uint16_t x, y;
  int scale;
  UINT down, up;
  POINT client;  // where in the window the button lands
};

// SendSAS is told whether it runs as the user (a user's session) or as a service (session 0);
// without it the caller falls back to the hotkey broadcast. Wine's sas.dll exports SendSAS as
// an unimplemented stub that ends the process, which the keyboard leaves alone there.
int g_sasCalls = 0;
int g_sasAsUser = -1;
// Records each call so the test can see that it happened once and which asUser it was given.
void __stdcall FakeSendSas(int asUser) {
  ++g_sasCalls;
  g_sasAsUser = asUser;
}

TEST(Win32Keyboard, SecureAttentionThroughSendSasAsTheSessionAllows) {
  struct Case {
    unsigned long session;
    int asUser;
  };
  // Session 0 is given asUser FALSE; any other session is given TRUE.
  for (const Case& c : {Case{0, FALSE}, Case{1, TRUE}, Case{3, TRUE}}) {
    g_sasCalls = 0;
    EXPECT_TRUE(SendSecureAttention(FakeSendSas, c.session));
    EXPECT_EQ(g_sasCalls, 1);
    EXPECT_EQ(g_sasAsUser, c.asUser) << c.session;
  }
  // With no SendSAS function there is nothing to call, so it reports failure.
  EXPECT_FALSE(SendSecureAttention(nullptr, 1));
  // Under Wine the stub is never called: the fallback runs, and with no "Winlogon" desktop
  // there it only traces.
  Win32Keyboard keyboard;
  // No expectation here: the call only has to return without ending the test process.
  keyboard.SimulateCtrlAltDel();
}

TEST(Win32Pointer, ClicksLandWhereTheViewerPointed) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  // The client point is the screen point minus the window's client origin, (100, 80). For example,
  // 90 and 60 scaled by 2 give (180, 120), which is client point (80, 40).
  const std::vector<ClickCase> cases = {
      {"left", 1, 130, 100, 1, WM_LBUTTONDOWN, WM_LBUTTONUP, {30, 20}},
      {"right, framebuffer scaled by 2", 4, 90, 60, 2, WM_RBUTTONDOWN, WM_RBUTTONUP, {80, 40}},
      {"middle at the window's far corner", 2, 299, 179, 1, WM_MBUTTONDOWN, WM_MBUTTONUP, {199, 99}},
  };
  Win32Pointer device;
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.name);
    window.ClearMessages();
    TPointerInput pointer(device, [] {});
    // A move without buttons first, so the press and the release are the only button messages.
    SendPointer(pointer, 0, c.x, c.y, c.scale);
    SendPointer(pointer, c.mask, c.x, c.y, c.scale);
    SendPointer(pointer, 0, c.x, c.y, c.scale);
    ASSERT_TRUE(TestWindow::PumpUntil([&] { return window.Messages().size() >= 2; }));
    TestWindow::Pump(30);
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, c.x * c.scale);
    EXPECT_EQ(cursor.y, c.y * c.scale);
    const auto& messages = window.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, c.down);
    EXPECT_EQ(messages[1].message, c.up);
    for (const auto& m : messages) {
      // The client coordinates are signed 16-bit halves of lParam, hence the cast to short.
      EXPECT_EQ(static_cast<short>(LOWORD(m.lParam)), c.client.x);
      EXPECT_EQ(static_cast<short>(HIWORD(m.lParam)), c.client.y);
    }
  }
}

// Every pixel of the screen is reachable: each row and column, normalised as the core does it,
// puts the pointer exactly there.
TEST(Win32Pointer, EveryPixelIsReached) {
  Win32Pointer device;
  const int width = device.ScreenWidth();
  const int height = device.ScreenHeight();
  int missed = 0;
  // Running to the larger dimension, with the shorter axis wrapped by the modulo, covers every
  // column and every row.
  for (int i = 0; i < std::max(width, height); ++i) {
    const int x = i % width;
    const int y = i % height;
    device.MouseEvent(kMouseAbsolute | kMouseMove, NormalisedPosition(x, width),
                      NormalisedPosition(y, height), 0);
    POINT cursor{};
    GetCursorPos(&cursor);
    // Only the first five misses are reported, to keep the output short, but missed counts them
    // all.
    if ((cursor.x != x || cursor.y != y) && missed++ < 5) {
      ADD_FAILURE() << "(" << x << ", " << y << ") landed on (" << cursor.x << ", " << cursor.y
                    << ")";
    }
  }
  EXPECT_EQ(missed, 0);
}

TEST(Win32Pointer, AWheelBitIsOneStep) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  Win32Pointer device;
  TPointerInput pointer(device, [] {});
  SendPointer(pointer, 0, 150, 120, 1);
  // Mask 8 is one step up (+WHEEL_DELTA) and mask 16 one step down. The zero mask between them
  // makes the second a fresh press, and a wheel bit gives no release message.
  SendPointer(pointer, 8, 150, 120, 1);
  SendPointer(pointer, 0, 150, 120, 1);
  SendPointer(pointer, 16, 150, 120, 1);
  ASSERT_TRUE(TestWindow::PumpUntil([&] { return window.Messages().size() >= 2; }));
  TestWindow::Pump(30);
  const auto& messages = window.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, static_cast<UINT>(WM_MOUSEWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(messages[0].wParam), WHEEL_DELTA);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(messages[1].wParam), -WHEEL_DELTA);
}

// A session that ends mid-drag lifts the button it pressed.
TEST(Win32Pointer, AButtonHeldWhenTheSessionEndsIsReleased) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  Win32Pointer device;
  {
    // The pointer handler is destroyed at the end of this block while the left button is still
    // down; its end must send the button-up.
    TPointerInput pointer(device, [] {});
    SendPointer(pointer, 1, 140, 110, 1);
    ASSERT_TRUE(TestWindow::PumpUntil([&] { return window.Messages().size() >= 1; }));
  }
  ASSERT_TRUE(TestWindow::PumpUntil([&] { return window.Messages().size() >= 2; }));
  EXPECT_EQ(window.Messages().back().message, static_cast<UINT>(WM_LBUTTONUP));
}

}  // namespace
}  // namespace fernhold::platform
