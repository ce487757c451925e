#pragma once
// In-memory desktops for tests: named desktops, an input desktop a test can switch, and each
// thread's attachment, with the failure rules of a real desktop system.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/platform/Desktop.h"

namespace fernhold::platform {

class RecordingDesktops : public Desktops {
 public:
  // The first name is the input desktop and the one every thread starts on.
  explicit RecordingDesktops(std::vector<std::string> names = {"Default", "Winlogon"});

  // Desktops. Thread-safe; each acts on the calling thread.
  DesktopHandle ThreadDesktop() override;
  DesktopHandle OpenInputDesktop() override;
  DesktopHandle OpenDesktop(const std::string& name) override;
  bool DesktopName(DesktopHandle desktop, std::string& name) override;
  bool SetThreadDesktop(DesktopHandle desktop) override;
  // Fails for the desktop threads start on, for a handle a thread is attached to and for a
  // handle that is not open.
  bool CloseDesktop(DesktopHandle desktop) override;
  void PostSecureAttention() override;

  // Test controls and observations. Thread-safe.
  // Switches the input desktop (as when the workstation locks); false for an unknown name.
  bool SetInputDesktop(const std::string& name);
  std::string InputDesktopName() const;
  // The name of the desktop the calling thread is attached to.
  std::string CurrentDesktopName() const;
  void SetOpenInputFails(bool fails);
  void SetSwitchFails(bool fails);
  // The desktop names of the calling threads, one entry per PostSecureAttention.
  std::vector<std::string> SecureAttentionPosts() const;
  // Open handles, the start desktop's not counted: a leak check.
  int OpenHandleCount() const;

 private:
  static constexpr DesktopHandle kStartDesktop = 1;
  DesktopHandle ThreadDesktopLocked() const;
  DesktopHandle OpenLocked(const std::string& name);

  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::string input_;
  std::map<DesktopHandle, std::string> open_;
  std::map<std::thread::id, DesktopHandle> attached_;
  DesktopHandle next_ = kStartDesktop + 1;
  bool openInputFails_ = false;
  bool switchFails_ = false;
  std::vector<std::string> secureAttention_;
};

}  // namespace fernhold::platform
