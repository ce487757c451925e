#pragma once
// Message boxes from the component: the GUI shows them; headless hosts log them.
#include <string>

namespace fernhold::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Thread-safe; may block until the user closes the box.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

}  // namespace fernhold::platform
