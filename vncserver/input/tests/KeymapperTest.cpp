#include <gtest/gtest.h>

#include <vector>

#include "vncserver/input/Keymapper.h"
#include "vncserver/platform/recording/RecordingInput.h"

namespace fernhold {
namespace {

using platform::CtrlAltDelInput;
using platform::KeyInput;
using platform::RecordedInput;
using Events = std::vector<RecordedInput>;

// Virtual keys and keybd_event flags as Windows numbers them.
constexpr uint32_t VkShift = 0x10, VkControl = 0x11, VkMenu = 0x12, VkLShift = 0xA0,
                   VkRShift = 0xA1, VkRMenu = 0xA5, VkDelete = 0x2E, VkReturn = 0x0D;
constexpr uint32_t Press = 0, Extended = 1, Release = 2, ExtendedRelease = 3;

// Key symbols.
constexpr uint32_t XK_Shift_L = 0xFFE1, XK_Shift_R = 0xFFE2, XK_Control_L = 0xFFE3,
                   XK_Control_R = 0xFFE4, XK_Alt_L = 0xFFE9, XK_Alt_R = 0xFFEA, XK_Delete = 0xFFFF,
                   XK_KP_Delete = 0xFF9F, XK_KP_Enter = 0xFF8D;

class KeymapperTest : public ::testing::Test {
 protected:
  void Down(uint32_t keysym) { mapper_.KeyEvent(keysym, -1); }
  void Up(uint32_t keysym) { mapper_.KeyEvent(keysym, 0); }
  // The events injected since the last call.
  Events Taken() {
    Events events = log_.Events();
    log_.Clear();
    return events;
  }

  platform::RecordingInputLog log_;
  platform::RecordingKeyboard keyboard_{log_};
  TKeymapper mapper_{keyboard_};
};

TEST_F(KeymapperTest, CapitalAForcesShiftForThePressOnly) {
  Down('A');
  EXPECT_EQ(Taken(),
            (Events{KeyInput(VkShift, Press), KeyInput('A', Press), KeyInput(VkShift, Release)}));
  Up('A');
  EXPECT_EQ(Taken(), (Events{KeyInput('A', Release)}));
  EXPECT_TRUE(keyboard_.KeysDown().empty());
}

TEST_F(KeymapperTest, CapitalAWithShiftRHeldInjectsNoShiftAtAll) {
  Down(XK_Shift_R);
  EXPECT_EQ(Taken(), (Events{KeyInput(VkRShift, Press)}));
  Down('A');
  Up('A');
  EXPECT_EQ(Taken(), (Events{KeyInput('A', Press), KeyInput('A', Release)}));
  EXPECT_EQ(keyboard_.KeysDown(), (std::set<uint32_t>{VkRShift}));
}

TEST_F(KeymapperTest, SmallAReleasesWhicheverShiftIsHeldAndPutsItBack) {
  struct Case {
    uint32_t shiftKeysym;
    uint32_t releasedKey;
  };
  for (const Case& c : {Case{XK_Shift_L, VkLShift}, Case{XK_Shift_R, VkRShift}}) {
    SCOPED_TRACE(c.releasedKey);
    Down(c.shiftKeysym);
    Taken();
    Down('a');
    EXPECT_EQ(Taken(), (Events{KeyInput(c.releasedKey, Release), KeyInput('A', Press),
                               KeyInput(c.releasedKey, Press)}));
    Up('a');
    Up(c.shiftKeysym);
    Taken();
    EXPECT_TRUE(keyboard_.KeysDown().empty());
  }
}

TEST_F(KeymapperTest, AltGrCharacterPressesCtrlAndAltOnlyWhenUp) {
  keyboard_.SetKeyScan('@', 0x0651);  // as a German layout answers: AltGr+Q
  Down('@');
  EXPECT_EQ(Taken(),
            (Events{KeyInput(VkControl, Press), KeyInput(VkMenu, Press), KeyInput('Q', Press),
                    KeyInput(VkControl, Release), KeyInput(VkMenu, Release)}));
  Up('@');
  EXPECT_EQ(Taken(), (Events{KeyInput('Q', Release)}));

  Down(XK_Control_L);
  Down(XK_Alt_L);
  Taken();
  Down('@');
  EXPECT_EQ(Taken(), (Events{KeyInput('Q', Press)}));
}

TEST_F(KeymapperTest, UpEventsNeverTouchModifiers) {
  keyboard_.SetKeyScan('@', 0x0651);
  Down(XK_Shift_L);
  Taken();
  for (uint32_t keysym : {uint32_t{'A'}, uint32_t{'a'}, uint32_t{'@'}}) Up(keysym);
  EXPECT_EQ(Taken(),
            (Events{KeyInput('A', Release), KeyInput('A', Release), KeyInput('Q', Release)}));
}

TEST_F(KeymapperTest, CharactersTheLayoutCannotProduceAreIgnored) {
  Down(0xE9);  // e acute: no key on a US layout
  Up(0xE9);
  EXPECT_TRUE(Taken().empty());
}

TEST_F(KeymapperTest, DeleteWithCtrlAndAltHeldRaisesCtrlAltDelThenPressesDelete) {
  Down(XK_Control_L);
  Down(XK_Alt_R);
  Taken();
  Down(XK_Delete);
  EXPECT_EQ(Taken(), (Events{CtrlAltDelInput(), KeyInput(VkDelete, Extended)}));
  Up(XK_Delete);
  EXPECT_EQ(Taken(), (Events{KeyInput(VkDelete, ExtendedRelease)}));
  Down(XK_KP_Delete);
  EXPECT_EQ(Taken(), (Events{CtrlAltDelInput(), KeyInput(VkDelete, Press)}));
}

TEST_F(KeymapperTest, DeleteWithoutBothCtrlAndAltIsAPlainExtendedPress) {
  Down(XK_Delete);
  Down(XK_Control_R);
  Down(XK_Delete);
  Up(XK_Control_R);
  Down(XK_Alt_L);
  Down(XK_Delete);
  EXPECT_EQ(Taken(), (Events{KeyInput(VkDelete, Extended), KeyInput(VkControl, Extended),
                             KeyInput(VkDelete, Extended), KeyInput(VkControl, ExtendedRelease),
                             KeyInput(VkMenu, Press), KeyInput(VkDelete, Extended)}));
}

TEST(KeymapperCtrlAltDelTest, TheSessionsHandlerReplacesTheDevices) {
  platform::RecordingInputLog log;
  platform::RecordingKeyboard keyboard(log);
  int calls = 0;
  TKeymapper mapper(keyboard, [&calls] { ++calls; });
  keyboard.SetKeyState(VkControl, false, true);  // held by the local user
  keyboard.SetKeyState(VkMenu, false, true);
  mapper.KeyEvent(XK_Delete, -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Events(), (Events{KeyInput(VkDelete, Extended)}));
}

TEST_F(KeymapperTest, TableKeysCarryTheirVirtualKeyAndExtendedFlag) {
  struct Case {
    uint32_t keysym;
    uint32_t virtualKey;
    bool extended;
  };
  const Case cases[] = {
      {0xFF08, 0x08, false},
      {0xFF0B, 0x0C, false},
      {0xFF6B, 0x03, true},
      {0xFF50, 0x24, true},
      {0xFF95, 0x24, false},
      {0xFF9D, 0x0C, false},
      {0xFF80, 0x20, false},
      {XK_KP_Enter, VkReturn, true},
      {0xFF91, 0x70, false},
      {0xFF94, 0x73, false},
      {0xFFAF, 0x6F, true},
      {0xFFB0, 0x60, false},
      {0xFFB9, 0x69, false},
      {0xFFBE, 0x70, false},
      {0xFFD5, 0x87, false},
      {XK_Shift_L, VkShift, false},
      {XK_Shift_R, VkRShift, false},
      {XK_Control_L, VkControl, false},
      {XK_Control_R, VkControl, true},
      {XK_Alt_L, VkMenu, false},
      {XK_Alt_R, VkRMenu, true},
  };
  for (const Case& c : cases) {
    Down(c.keysym);
    Up(c.keysym);
    EXPECT_EQ(Taken(), (Events{KeyInput(c.virtualKey, c.extended ? Extended : Press),
                               KeyInput(c.virtualKey, c.extended ? ExtendedRelease : Release)}))
        << std::hex << c.keysym;
  }
}

TEST_F(KeymapperTest, OnlyTheEightySevenTableKeySymbolsAreMapped) {
  int mapped = 0;
  for (uint32_t keysym = 0xFF00; keysym <= 0xFFFF; ++keysym) {
    Down(keysym);
    Up(keysym);
    if (!Taken().empty()) ++mapped;
  }
  EXPECT_EQ(mapped, 87);
}

TEST_F(KeymapperTest, NonCharactersOutsideTheTableAreIgnored) {
  std::vector<uint32_t> ignored = {0xFFE5,  0xFF7F, 0xFF14,    0xFFE7,    0xFFEB, 0xFF67,  // locks,
                                   0x10000, 0x20AC, 0x10000E9, 0xFFFFFFFF};  // Meta, Super..
  for (uint32_t keysym = 0x00; keysym <= 0x1F; ++keysym) ignored.push_back(keysym);
  for (uint32_t keysym = 0x7F; keysym <= 0x9F; ++keysym) ignored.push_back(keysym);
  for (uint32_t keysym : ignored) {
    Down(keysym);
    Up(keysym);
  }
  EXPECT_TRUE(Taken().empty());
}

TEST_F(KeymapperTest, ReleaseAllLiftsWhatTheViewerStillHoldsLatestFirst) {
  Down(XK_Control_L);
  Down(XK_Shift_R);
  Down('x');
  Down(XK_KP_Enter);
  Down('q');
  Up('q');
  Taken();
  mapper_.ReleaseAll();
  EXPECT_EQ(Taken(), (Events{KeyInput(VkReturn, ExtendedRelease), KeyInput('X', Release),
                             KeyInput(VkRShift, Release), KeyInput(VkControl, Release)}));
  EXPECT_TRUE(keyboard_.KeysDown().empty());
  mapper_.ReleaseAll();
  EXPECT_TRUE(Taken().empty());
}

TEST_F(KeymapperTest, ReleaseAllLeavesKeysOthersHoldAlone) {
  keyboard_.SetKeyState(VkShift, false, true);  // the local user holds Shift
  Down('a');                                    // lifts and puts back the local user's Shift
  Down(XK_Shift_L);
  Up(XK_Shift_L);  // the viewer's own Shift_L is the same key, and now released
  Up('a');
  Taken();
  mapper_.ReleaseAll();
  EXPECT_TRUE(Taken().empty());
}

TEST_F(KeymapperTest, ViewerShiftPutBackAfterACharacterIsStillReleasedAtTheEnd) {
  Down(XK_Shift_L);
  Down('a');
  Up('a');
  Taken();
  mapper_.ReleaseAll();
  EXPECT_EQ(Taken(), (Events{KeyInput(VkShift, Release)}));  // the same left Shift key
  EXPECT_TRUE(keyboard_.KeysDown().empty());
}

TEST_F(KeymapperTest, DestroyingTheKeymapperReleasesHeldKeys) {
  platform::RecordingInputLog log;
  platform::RecordingKeyboard keyboard(log);
  {
    TKeymapper mapper(keyboard);
    mapper.KeyEvent(XK_Control_R, -1);
  }
  EXPECT_EQ(log.Events().back(), KeyInput(VkControl, ExtendedRelease));
  EXPECT_TRUE(keyboard.KeysDown().empty());
}

TEST_F(KeymapperTest, CharacterReleaseLiftsTheKeyItsPressUsed) {
  Down('q');
  keyboard_.SetKeyScan('q', 'A');  // the layout changed while the key was down
  Up('q');
  EXPECT_EQ(Taken(), (Events{KeyInput('Q', Press), KeyInput('Q', Release)}));
}

}  // namespace
}  // namespace fernhold
