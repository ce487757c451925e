// What a Windows host takes from the backend: the backend's table, the
// one-copy guard, the program's own path and the owner-only settings file.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vncserver/platform/win32/Win32Platform.h"
#include "vncserver/platform/win32/Win32Process.h"

namespace fernhold::platform {
namespace {

// Drops every message, so creating the backend in a test shows nothing on screen.
class SilentNotifier final : public Notifier {
 public:
  void ShowMessage(const std::string&, const std::string&) override {}
};

// Each pointer in the backend's table must lead to the backend's own member, or to the objects it
// owns through a smart pointer, or to the notifier passed in.
TEST(Win32HostTest, BackendFillsTheWholeTable) {
  SilentNotifier notifier;
  std::string error;
  auto backend = CreateWin32Backend(notifier, error);
  ASSERT_NE(backend, nullptr) << error;
  const Platform& table = backend->platform;
  EXPECT_EQ(table.network, &backend->network);
  EXPECT_EQ(table.random, &backend->random);
  EXPECT_EQ(table.modules, &backend->modules);
  EXPECT_EQ(table.invoker, &backend->invoker);
  EXPECT_EQ(table.notifier, &notifier);
  ASSERT_TRUE(table.computerName);
  EXPECT_FALSE(table.computerName().empty());
  ASSERT_NE(table.fileSystem, nullptr);
  EXPECT_EQ(table.fileSystem, backend->fileSystem.get());
  ASSERT_NE(table.validator, nullptr);
  EXPECT_EQ(table.validator, backend->validator.get());
  EXPECT_EQ(table.desktops, &backend->desktops);
  EXPECT_EQ(table.actions, &backend->actions);
  // An empty result means no part of the table was left unfilled.
  EXPECT_EQ(MissingPart(table), "");
  // Each call its own device, as every capture thread and session needs.
  auto screen = table.createScreen();
  ASSERT_NE(screen, nullptr);
  // Because screen is still alive, the second device cannot reuse the first one's freed address,
  // so different addresses mean two separate devices.
  EXPECT_NE(screen.get(), table.createScreen().get());
  EXPECT_NE(table.createKeyboard(), nullptr);
  EXPECT_NE(table.createPointer(), nullptr);
}

TEST(Win32HostTest, OneCopyHoldsTheMutexUntilItEnds) {
  // The process id in the name keeps concurrent test runs from sharing one mutex.
  const std::string name = "Fernhold test " + std::to_string(GetCurrentProcessId());
  auto first = std::make_unique<SingleInstanceLock>(name);
  EXPECT_EQ(first->state(), SingleInstanceLock::State::kHeld) << first->error();
  {
    SingleInstanceLock second(name);
    // Within the same process a second lock still reports the mutex as held elsewhere.
    EXPECT_EQ(second.state(), SingleInstanceLock::State::kHeldElsewhere);
    EXPECT_EQ(second.path(), name);
  }
  // Destroying the first lock releases the mutex, so a new lock can take it.
  first.reset();
  SingleInstanceLock third(name);
  EXPECT_EQ(third.state(), SingleInstanceLock::State::kHeld) << third.error();
}

TEST(Win32HostTest, ExecutablePathIsThisProgram) {
  const std::string path = ExecutablePath();
  ASSERT_GT(path.size(), 4u);
  // This is the test program's own file name.
  EXPECT_EQ(std::filesystem::path(path).filename().string(), "test_windows.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(ExecutableFolder(), std::filesystem::path(path).parent_path().string());
  EXPECT_FALSE(TerminationRequested(0));
}

TEST(Win32HostTest, OwnerOnlyFileReplacesTheOldOneAndInheritsNoRights) {
  char folder[MAX_PATH];
  // GetTempPathA's result ends in a backslash, so the file name can be appended directly.
  ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
  const std::string path =
      std::string(folder) + "fernhold-owner-only-" + std::to_string(GetCurrentProcessId()) + ".ini";
  // A long file is written first, so the shorter second write proves the old file is replaced. An
  // in-place overwrite would leave the old tail behind.
  const std::string longer(100000, 'x');
  ASSERT_TRUE(WriteOwnerOnlyFile(path, longer));
  ASSERT_TRUE(WriteOwnerOnlyFile(path, "[option]\nPassword=secret\n"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  EXPECT_EQ(text.str(), "[option]\nPassword=secret\n");

  // The folder's rights (a program folder may let every user read) are not handed down.
  DWORD needed = 0;
  // The first call has no buffer and only reports the size that is needed.
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u);
  std::vector<char> buffer(needed);
  ASSERT_TRUE(GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed,
                               &needed));
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr) << "no access list: everyone may read";
  // The owner, the system and administrators; none handed down.
  EXPECT_EQ(dacl->AceCount, 3);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->AceFlags & INHERITED_ACE, 0) << "entry " << i;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace fernhold::platform
