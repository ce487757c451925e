/*
 * Tests the Win32 module loader against a test library beside the test program whose CountCall
 * export returns a rising count. Helpers find that library, call CountCall through Module::Symbol,
 * and count the fds-prefixed .tmp copies in the temporary folder. The tests cover Exists on files,
 * folders and empty paths, and loads by path and by bare name. They check that private instances
 * keep separate counts and remove their copies when released, and that failed loads return null
 * with the path in the error text.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vncserver/platform/win32/Win32ModuleLoader.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;
using CountCall = int (*)();

// The test library sits beside this program.
fs::path ProgramFolder() {
  char path[MAX_PATH + 1] = {};
  // Passing MAX_PATH into a zeroed buffer of MAX_PATH + 1 chars keeps the result terminated even
  // when the name is cut short.
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

fs::path TestModulePath() { return ProgramFolder() / TEST_MODULE; }

int Call(Module& module) {
  auto count = reinterpret_cast<CountCall>(module.Symbol("CountCall"));
  // A null symbol gives -1, which no expected count matches, so a missing export fails the check
  // instead of crashing.
  return count ? count() : -1;
}

// Private copies left in the temporary folder (the loader's prefix).
int CopiesInTemp() {
  char folder[MAX_PATH + 1] = {};
  GetTempPathA(sizeof folder, folder);
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind at position 0 is a prefix test; callers compare counts taken before and after, so
    // unrelated matching files cancel out.
    if (name.rfind("fds", 0) == 0 && entry.path().extension() == ".tmp") ++n;
  }
  return n;
}

TEST(Win32ModuleLoader, ExistsOnlyForFiles) {
  Win32ModuleLoader loader;
  EXPECT_TRUE(loader.Exists(TestModulePath().string()));
  EXPECT_FALSE(loader.Exists(ProgramFolder().string())) << "a folder is not a library";
  EXPECT_FALSE(loader.Exists((ProgramFolder() / "no-such.dsm").string()));
  EXPECT_FALSE(loader.Exists(""));
}

// A plain file name means the file in the current folder, not one along the search path.
TEST(Win32ModuleLoader, LoadsByPathAndByNameInTheCurrentFolder) {
  Win32ModuleLoader loader;
  std::string error;
  auto byPath = loader.Load(TestModulePath().string(), error);
  ASSERT_NE(byPath, nullptr) << error;
  EXPECT_NE(byPath->Symbol("CountCall"), nullptr);
  EXPECT_EQ(byPath->Symbol("NoSuchExport"), nullptr);

  const fs::path before = fs::current_path();
  // The program folder is current first, then the temporary folder; the original folder is
  // restored before any check so a failure leaves later tests unaffected.
  fs::current_path(ProgramFolder());
  auto byName = loader.Load(TEST_MODULE, error);
  fs::current_path(fs::temp_directory_path());
  auto elsewhere = loader.Load(TEST_MODULE, error);
  fs::current_path(before);
  EXPECT_NE(byName, nullptr) << error;
  EXPECT_EQ(elsewhere, nullptr) << "found outside the current folder";
}

// Each private instance has globals of its own; plain loads of one file may share theirs. The
// copy behind a private instance is gone once it is unloaded.
TEST(Win32ModuleLoader, PrivateInstancesKeepTheirOwnState) {
  Win32ModuleLoader loader;
  std::string error;
  const int copiesBefore = CopiesInTemp();
  auto shared = loader.Load(TestModulePath().string(), error);
  ASSERT_NE(shared, nullptr) << error;
  {
    auto first = loader.LoadPrivateInstance(TestModulePath().string(), error);
    auto second = loader.LoadPrivateInstance(TestModulePath().string(), error);
    ASSERT_TRUE(first && second) << error;
    // The shared counter need not start at zero, so only its step of one is checked.
    const int sharedStart = Call(*shared);
    EXPECT_EQ(Call(*first), 1);
    EXPECT_EQ(Call(*first), 2);
    EXPECT_EQ(Call(*second), 1);
    EXPECT_EQ(Call(*shared), sharedStart + 1) << "the private copies touched the shared one";
    EXPECT_EQ(CopiesInTemp(), copiesBefore + 2);
  }
  // first and second are destroyed at the closing brace above, so the count must be back to its
  // starting value here.
  EXPECT_EQ(CopiesInTemp(), copiesBefore) << "a private copy outlived its unload";
}

TEST(Win32ModuleLoader, FailuresComeBackAsErrors) {
  Win32ModuleLoader loader;
  const fs::path notALibrary = fs::temp_directory_path() / "fernhold-not-a-library.dsm";
  // A text file with a library extension exists but cannot load, so the failure comes after the
  // file is found.
  std::ofstream(notALibrary) << "plain text, no code";
  const int copiesBefore = CopiesInTemp();
  struct Case {
    std::string path;
    bool privateInstance;
  } cases[] = {
      {(ProgramFolder() / "no-such.dsm").string(), false},
      {(ProgramFolder() / "no-such.dsm").string(), true},
      {notALibrary.string(), false},
      {notALibrary.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.privateInstance ? " (private)" : ""));
    std::string error;
    auto module = c.privateInstance ? loader.LoadPrivateInstance(c.path, error)
                                    : loader.Load(c.path, error);
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  EXPECT_EQ(CopiesInTemp(), copiesBefore) << "a failed private load left its copy behind";
  fs::remove(notALibrary);
}

}  // namespace
}  // namespace fernhold::platform
