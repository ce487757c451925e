#include "vncserver/input/PointerInput.h"

#include "vncserver/base/ByteOrder.h"

namespace fernhold {
namespace {

using namespace platform;

struct ButtonFlags {
  uint32_t down;
  uint32_t up;
};
constexpr ButtonFlags kLeft{kMouseLeftDown, kMouseLeftUp};
constexpr ButtonFlags kMiddle{kMouseMiddleDown, kMouseMiddleUp};
constexpr ButtonFlags kRight{kMouseRightDown, kMouseRightUp};

}  // namespace

int NormalisedPosition(uint32_t x, int extent) {
  if (extent <= 0) return 0;
  // Exact integer rounding of the quotient, ties to even.
  uint64_t product = uint64_t{x} * 65535;
  uint64_t quotient = product / static_cast<uint64_t>(extent);
  uint64_t twiceRemainder = 2 * (product % static_cast<uint64_t>(extent));
  if (twiceRemainder > static_cast<uint64_t>(extent) ||
      (twiceRemainder == static_cast<uint64_t>(extent) && (quotient & 1) != 0)) {
    ++quotient;
  }
  return static_cast<int>(quotient);
}

TPointerInput::TPointerInput(platform::PointerDevice& device,
                             std::function<void()> notifyPointerMoved)
    : device_(device), notifyPointerMoved_(std::move(notifyPointerMoved)) {}

TPointerInput::~TPointerInput() { ReleaseAll(); }

void TPointerInput::HandlePointerEvent(const uint8_t* msgBuffer, int serverScale) {
  uint8_t mask = msgBuffer[1];
  auto scale = static_cast<uint32_t>(serverScale);
  auto x = static_cast<uint16_t>(ReadBE16(msgBuffer + 2) * scale);
  auto y = static_cast<uint16_t>(ReadBE16(msgBuffer + 4) * scale);

  uint32_t flags = kMouseAbsolute;
  if (x != LastPointerX_ || y != LastPointerY_) flags |= kMouseMove;
  uint8_t changed = mask ^ LastButtonMask_;
  auto transition = [&](uint8_t bit, const ButtonFlags& button) {
    flags |= (mask & bit) != 0 ? button.down : button.up;
  };
  // The system swaps the physical buttons it is given back, so swap first to keep the
  // viewer's primary button primary. Asked afresh for each button, as it may change.
  if ((changed & 0x01) != 0) transition(0x01, device_.ButtonsSwapped() ? kRight : kLeft);
  if ((changed & 0x02) != 0) transition(0x02, kMiddle);
  if ((changed & 0x04) != 0) transition(0x04, device_.ButtonsSwapped() ? kLeft : kRight);

  int wheelData = 0;
  if ((mask & 0x08) != 0) {
    flags |= kMouseWheel;
    wheelData = kWheelDelta;
  }
  if ((mask & 0x10) != 0) {
    flags |= kMouseWheel;
    wheelData = -kWheelDelta;
  }

  int dx = NormalisedPosition(x, device_.ScreenWidth());
  int dy = NormalisedPosition(y, device_.ScreenHeight());
  Inject(flags, dx, dy, wheelData);

  LastButtonMask_ = mask;
  LastPointerX_ = x;
  LastPointerY_ = y;
  if (notifyPointerMoved_) notifyPointerMoved_();
}

void TPointerInput::Inject(uint32_t flags, int dx, int dy, int wheelData) {
  device_.MouseEvent(flags, dx, dy, wheelData);
  for (const ButtonFlags& button : {kLeft, kMiddle, kRight}) {
    if ((flags & button.down) != 0) heldButtons_ |= button.down;
    if ((flags & button.up) != 0) heldButtons_ &= ~button.down;
  }
  lastDx_ = dx;
  lastDy_ = dy;
}

void TPointerInput::ReleaseAll() {
  uint32_t flags = kMouseAbsolute;
  for (const ButtonFlags& button : {kLeft, kMiddle, kRight}) {
    if ((heldButtons_ & button.down) != 0) flags |= button.up;
  }
  if (flags != kMouseAbsolute) Inject(flags, lastDx_, lastDy_, 0);
  LastButtonMask_ &= static_cast<uint8_t>(~0x07);
}

}  // namespace fernhold
