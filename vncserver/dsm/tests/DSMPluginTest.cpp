// The plugin host on its own, with fake plugins that are real shared objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vncserver/dsm/DSMPlugin.h"
#include "vncserver/dsm/tests/FakePlugin.h"
#include "vncserver/platform/posix/PosixModuleLoader.h"

namespace fernhold {
namespace {

using test::FakeStateOf;
std::string Fake(const char* name) { return test::FakePlugin(name); }
FakePluginState* StateOf(TDSMPlugin& plugin) { return FakeStateOf(plugin); }

TEST(DSMPluginTest, ParameterTextCarriesThePasswordOnlyWhenAskedFor) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"VNCPasswordNeeded", "pw,server-app"},
                                         {"NoPasswordNeeded", "NoPassword,server-app"},
                                         {"vncpasswordneeded", "NoPassword,server-app"},
                                         {"", "NoPassword,server-app"}}) {
    EXPECT_EQ(DSMParameterText(c.answer, "pw"), c.expected) << c.answer;
  }
}

TEST(DSMPluginTest, LoadsAndConfiguresAndAMissingFileChangesNothing) {
  platform::PosixModuleLoader loader;
  TDSMPlugin plugin(&loader);
  plugin.LoadPlugin(Fake("fake_password"));
  ASSERT_TRUE(plugin.Loaded()) << plugin.LastError();
  platform::Module* held = plugin.LibraryHandle();
  EXPECT_EQ(plugin.Configure("secret"), 1);
  FakePluginState* state = StateOf(plugin);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->startups, 1);
  EXPECT_STREQ(state->lastParams, "secret,server-app");

  plugin.LoadPlugin(Fake("no_such_plugin"));
  EXPECT_TRUE(plugin.Loaded());
  EXPECT_EQ(plugin.LibraryHandle(), held);
  EXPECT_EQ(plugin.LoadedPath(), Fake("fake_password"));
}

TEST(DSMPluginTest, LibraryWithoutAnExportTheServerCallsIsRefused) {
  platform::PosixModuleLoader loader;
  TDSMPlugin plugin(&loader);
  plugin.LoadPlugin(Fake("fake_noreset"));
  EXPECT_FALSE(plugin.Loaded());
  EXPECT_EQ(plugin.LibraryHandle(), nullptr);
  EXPECT_NE(plugin.LastError().find("Reset"), std::string::npos) << plugin.LastError();
  // Nothing is called through what is not there.
  EXPECT_EQ(plugin.Configure("secret"), 0);
  std::string error;
  EXPECT_EQ(TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_noreset"), error), nullptr);
  EXPECT_NE(error.find("Reset"), std::string::npos) << error;
}

TEST(DSMPluginTest, PrivateInstancesShareNoState) {
  platform::PosixModuleLoader loader;
  TDSMPlugin shared(&loader);
  shared.LoadPlugin(Fake("fake_password"));
  ASSERT_TRUE(shared.Loaded());
  std::string error;
  auto a = TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_password"), error);
  auto b = TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_password"), error);
  ASSERT_TRUE(a && b) << error;
  a->Startup();
  a->Startup();
  b->Startup();
  EXPECT_EQ(StateOf(*a)->startups, 2);
  EXPECT_EQ(StateOf(*b)->startups, 1);
  EXPECT_EQ(StateOf(shared)->startups, 0);
}

// A temporary folder that cannot take the copy gives way to the next one: mounted noexec, as on
// hardened machines (where this test may mount one), or missing.
TEST(DSMPluginTest, PrivateInstanceFallsBackToAnotherTemporaryFolder) {
  std::string folder = "/nonexistent-fernhold-folder";
  char mountPoint[] = "/tmp/fernhold-noexec-XXXXXX";
  bool mounted = false;
  if (::geteuid() == 0 && ::mkdtemp(mountPoint) != nullptr) {
    const std::string mount =
        std::string("mount -t tmpfs -o noexec tmpfs ") + mountPoint + " 2>/dev/null";
    mounted = std::system(mount.c_str()) == 0;
    if (mounted) folder = mountPoint;
    else ::rmdir(mountPoint);
  }
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", folder.c_str(), 1);
  platform::PosixModuleLoader loader;
  std::string error;
  auto instance = TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_password"), error);
  if (saved) setenv("TMPDIR", previous.c_str(), 1);
  else unsetenv("TMPDIR");
  if (mounted) {
    // Lazily: the failed load leaves a page of the copy mapped until the process ends.
    EXPECT_EQ(std::system((std::string("umount -l ") + mountPoint).c_str()), 0);
    ::rmdir(mountPoint);
  }
  ASSERT_TRUE(instance) << error;
  instance->Startup();
  EXPECT_EQ(StateOf(*instance)->startups, 1);
}

TEST(DSMPluginTest, RoundTripThroughTheReadAndWriteContracts) {
  platform::PosixModuleLoader loader;
  std::string error;
  auto writer = TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_password"), error);
  auto reader = TDSMPlugin::LoadPrivateInstance(loader, Fake("fake_password"), error);
  ASSERT_TRUE(writer && reader) << error;
  const std::vector<uint8_t> plain = {1, 2, 3, 250};
  std::vector<uint8_t> wire;
  ASSERT_TRUE(writer->Transform(plain, wire));
  size_t wireLength = 0;
  ASSERT_TRUE(reader->RestoreLength(plain.size(), wireLength));
  ASSERT_EQ(wireLength, wire.size());
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(reader->Restore(wire, back.data(), back.size()));
  EXPECT_EQ(back, plain);
  // Bytes that are not the plugin's fail instead of passing as data.
  ASSERT_TRUE(reader->RestoreLength(plain.size(), wireLength));
  EXPECT_FALSE(reader->Restore(plain, back.data(), 2));
}

// The sample plugin: two instances, a server's and a viewer's, as a session pairs them.
class SamplePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = TDSMPlugin::LoadPrivateInstance(loader_, SAMPLE_DSM, error);
    viewer_ = TDSMPlugin::LoadPrivateInstance(loader_, SAMPLE_DSM, error);
    ASSERT_TRUE(server_ && viewer_) << error;
    ASSERT_EQ(server_->Configure("secret"), 1);
    ASSERT_EQ(viewer_->Configure("secret", "viewer-app"), 1);
    server_->Reset();
    viewer_->Reset();
  }
  static std::vector<uint8_t> Send(TDSMPlugin& from, const std::string& text) {
    std::vector<uint8_t> wire;
    EXPECT_TRUE(from.Transform(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), wire));
    return wire;
  }
  // What `to` restores from wire as n plain bytes; nothing when it refuses them.
  static std::optional<std::string> Receive(TDSMPlugin& to, const std::vector<uint8_t>& wire,
                                            size_t n) {
    size_t wireLength = 0;
    if (!to.RestoreLength(n, wireLength) || wireLength != wire.size()) return std::nullopt;
    std::string plain(n, '\0');
    if (!to.Restore(wire, reinterpret_cast<uint8_t*>(plain.data()), n)) return std::nullopt;
    return plain;
  }

  platform::PosixModuleLoader loader_;
  std::unique_ptr<TDSMPlugin> server_, viewer_;
};

TEST_F(SamplePluginTest, UnitsRoundTripBothWaysWithTheirSaltsOnlyFirst) {
  const auto version = Send(*server_, "RFB 003.006\n");
  EXPECT_EQ(version.size(), 16 + 12 + 16u);  // salt, text, tag
  EXPECT_EQ(Receive(*viewer_, version, 12), "RFB 003.006\n");
  const auto answer = Send(*viewer_, "RFB 003.008\n");
  EXPECT_EQ(Receive(*server_, answer, 12), "RFB 003.008\n");
  const auto next = Send(*server_, "abc");
  EXPECT_EQ(next.size(), 3 + 16u);
  EXPECT_EQ(Receive(*viewer_, next, 3), "abc");
  // Empty units cost nothing and change nothing.
  EXPECT_TRUE(Send(*server_, "").empty());
  EXPECT_EQ(Receive(*viewer_, Send(*server_, "d"), 1), "d");
}

TEST_F(SamplePluginTest, ReplayedReorderedAlteredOrMisKeyedUnitsFail) {
  ASSERT_EQ(Receive(*viewer_, Send(*server_, "first"), 5), "first");
  const auto second = Send(*server_, "second");
  const auto third = Send(*server_, "third!");
  EXPECT_FALSE(Receive(*viewer_, third, 6)) << "reordered";

  SetUp();
  ASSERT_EQ(Receive(*viewer_, Send(*server_, "first"), 5), "first");
  auto altered = Send(*server_, "second");
  altered[2] ^= 0x10;
  EXPECT_FALSE(Receive(*viewer_, altered, 6)) << "altered";

  SetUp();
  const auto unit = Send(*server_, "first");
  ASSERT_EQ(Receive(*viewer_, unit, 5), "first");
  EXPECT_FALSE(Receive(*viewer_, std::vector<uint8_t>(unit.begin() + 16, unit.end()), 5))
      << "replayed";

  std::string error;
  auto stranger = TDSMPlugin::LoadPrivateInstance(loader_, SAMPLE_DSM, error);
  ASSERT_TRUE(stranger);
  ASSERT_EQ(stranger->Configure("wrong", "viewer-app"), 1);
  stranger->Reset();
  server_->Reset();
  EXPECT_FALSE(Receive(*stranger, Send(*server_, "hello"), 5)) << "wrong password";
}

}  // namespace
}  // namespace fernhold
