#pragma once
// Viewer pointer events to local mouse input: position scaled back to screen pixels, button
// mask changes as button transitions, wheel bits as wheel steps.
#include <cstdint>
#include <functional>

#include "vncserver/platform/Keyboard.h"

namespace fernhold {

// The pointer state of one session. Used only on the session thread; the device must outlive it.
class TPointerInput {
 public:
  // notifyPointerMoved: wakes the capture thread (its NotifyPointerMoved); called after every
  // event, so it must be thread-safe.
  TPointerInput(platform::PointerDevice& device, std::function<void()> notifyPointerMoved);
  // Releases the buttons the session still holds.
  ~TPointerInput();
  TPointerInput(const TPointerInput&) = delete;
  TPointerInput& operator=(const TPointerInput&) = delete;

  // Session thread. msgBuffer: the 6-byte PointerEvent (type, button mask, x, y big-endian)
  // at index 0.
  void HandlePointerEvent(const uint8_t* msgBuffer, int serverScale);
  // Session thread. Releases every button this session pressed and has not released. Called
  // when the session ends, so a viewer that vanishes mid-drag leaves no button stuck down.
  void ReleaseAll();

  // Session thread.
  uint8_t LastButtonMask() const { return LastButtonMask_; }
  uint16_t LastPointerX() const { return LastPointerX_; }
  uint16_t LastPointerY() const { return LastPointerY_; }

 private:
  void Inject(uint32_t flags, int dx, int dy, int wheelData);

  platform::PointerDevice& device_;
  std::function<void()> notifyPointerMoved_;
  uint8_t LastButtonMask_ = 0;
  uint16_t LastPointerX_ = 0;
  uint16_t LastPointerY_ = 0;
  // Physical buttons this session holds down, as kMouse*Down flags.
  uint32_t heldButtons_ = 0;
  int lastDx_ = 0;
  int lastDy_ = 0;
};

// x * 65535 / extent rounded to the nearest integer, halves to even: the absolute position
// mouse_event expects. 0 for an empty extent.
int NormalisedPosition(uint32_t x, int extent);

}  // namespace fernhold
