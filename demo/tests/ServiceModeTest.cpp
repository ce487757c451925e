// The service switches, the service-process test and installing into a unit folder.
#include "demo/ServiceMode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fernhold {
namespace {

namespace fs = std::filesystem;

// Each argument list goes through both parsers, so each row says what the entry point and the
// installation step each make of it. For example, "\\Install" sets EntrySwitches.install but
// leaves InstallSwitches.install false, and "/silent" alone sets only InstallSwitches.silent.
TEST(ServiceSwitchesTest, EntryAndInstallStepReadTheirOwnSwitchCharacters) {
  struct Case {
    std::vector<std::string> args;
    // entryInstall and entryUninstall are the expected EntrySwitches fields; install, uninstall
    // and silent are the expected InstallSwitches fields.
    bool entryInstall, entryUninstall, install, uninstall, silent;
  };
  const Case cases[] = {
      {{"-install"}, true, false, true, false, false},
      {{"/INSTALL"}, true, false, true, false, false},
      // The entry point takes "\" too, the installation step does not: the service path with
      // nothing installed.
      {{"\\Install"}, true, false, false, false, false},
      {{"-UnInstall", "/silent"}, false, true, false, true, true},
      {{"\\uninstall"}, false, true, false, false, false},
      // Not switches: a second dash, no switch character, a longer word.
      {{"--install"}, false, false, false, false, false},
      {{"install"}, false, false, false, false, false},
      {{"-installer"}, false, false, false, false, false},
      // SILENT alone selects nothing.
      {{"/silent"}, false, false, false, false, true},
      {{"\\silent", "-install"}, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    // Every list in the table starts with a different argument, so the first one is enough to name
    // a failing case.
    SCOPED_TRACE(c.args.front());
    const EntrySwitches entry = FindEntrySwitches(c.args);
    const InstallSwitches install = FindInstallSwitches(c.args);
    EXPECT_EQ(entry.install, c.entryInstall);
    EXPECT_EQ(entry.uninstall, c.entryUninstall);
    EXPECT_EQ(install.install, c.install);
    EXPECT_EQ(install.uninstall, c.uninstall);
    EXPECT_EQ(install.silent, c.silent);
  }
}

// Gives each test a fresh temporary folder to act as the unit folder, and removes it with
// everything in it afterwards.
class UnitFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the name must sit in a writable array, not in a
    // string literal.
    char templ[] = "/tmp/fernhold-units-XXXXXX";
    // An ASSERT in SetUp ends the test before folder_ is used when no folder could be made.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Replaces the unit file with text. The temporary stream is flushed and closed at the end of the
  // statement, so ReadUnit and the code under test see the whole text.
  void WriteUnit(const std::string& text) { std::ofstream(UnitFilePath(folder_)) << text; }
  std::string ReadUnit() const {
    std::ifstream in(UnitFilePath(folder_));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Records what the service manager would have been asked to do.
  CommandRunner Recorder() {
    // Accepts every command, reports success and leaves the output string untouched. Because only
    // the argv is kept, a test can check afterwards whether systemd would have been asked anything
    // at all.
    return [this](const std::vector<std::string>& argv, std::string&) {
      commands_.push_back(argv);
      return true;
    };
  }
  std::string folder_;
  std::vector<std::vector<std::string>> commands_;
};

// The cases show IsServiceProcess is true only when a unit exists, the process was started by
// systemd, and the user matches the [Service] User= without regard to case. A unit without one
// counts as root.
TEST_F(UnitFolderTest, TheServiceProcessIsTheUnitsAccountStartedBySystemd) {
  struct Case {
    const char* unit;  // nullptr: no unit installed
    std::string user;
    bool startedBySystemd;
    bool expected;
  };
  const char* alice = "[Unit]\nDescription=Service_F\n[Service]\nUser=alice\nType=notify\n";
  const char* root = "[Unit]\nDescription=Service_F\n[Service]\nType=notify\n";
  // A User= outside [Service] is not the service's account; an empty one resets it.
  const char* elsewhere = "[Unit]\nUser=alice\n[Service]\nUser=alice\nUser=\n";
  // For elsewhere, the User= under [Unit] is ignored and the last, empty User= cancels alice, so
  // only root matches.
  const Case cases[] = {
      {alice, "alice", true, true},    {alice, "ALICE", true, true},
      {alice, "bob", true, false},     {alice, "alice", false, false},
      {root, "root", true, true},      {root, "alice", true, false},
      {root, "root", false, false},    {elsewhere, "root", true, true},
      {elsewhere, "alice", true, false}, {nullptr, "root", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit ? c.unit : "(none)") + " / " + c.user);
    // Clears the previous case's unit so the nullptr case really has none; removing a missing file
    // does nothing.
    fs::remove(UnitFilePath(folder_));
    if (c.unit) WriteUnit(c.unit);
    EXPECT_EQ(IsServiceProcess(folder_, c.user, c.startedBySystemd), c.expected);
  }
}

// The unit must double each '%' and '$' and quote the path, as the expected ExecStart shows: "%h"
// becomes "%%h" and "fern$hold" becomes "fern$$hold".
TEST_F(UnitFolderTest, InstallWritesAUnitForThisProgramAndUninstallRemovesIt) {
  // Characters a unit would otherwise read as a specifier, a variable or an escape.
  const std::string program = folder_ + "/odd dir%h$HOME/fernhold";
  fs::create_directories(fs::path(program).parent_path());
  // The program path is made to exist as a real executable, a copy of /bin/true.
  fs::copy_file("/bin/true", program);
  const ServiceOutcome installed =
      InstallService(folder_, program, "/etc/fern$hold/option%.ini", Recorder());
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.message, "Service installed successfully");
  const std::string unit = ReadUnit();
  for (const std::string& line : std::vector<std::string>{
           "Description=Service_F\n", "Type=notify\n",
        "ExecStart=\"" + folder_ +
               "/odd dir%%h$HOME/fernhold\" --config \"/etc/fern$$hold/option%%.ini\"\n",
        "WantedBy=multi-user.target\n"}) {
    // Each expected line is found as a substring, so neither their order nor any other lines of
    // the unit are checked.
    EXPECT_NE(unit.find(line), std::string::npos) << line << " missing from\n" << unit;
  }
  EXPECT_EQ(unit.find("User="), std::string::npos) << "runs as root, the system account";
  // Masking with perms::all keeps only the permission bits, which must be read and write for the
  // owner and read for everyone else.
  EXPECT_EQ(fs::status(UnitFilePath(folder_)).permissions() & fs::perms::all, fs::perms(0644));
  // systemd's own reading of the unit, where the tool is installed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    const std::string verify = "SYSTEMD_LOG_LEVEL=err systemd-analyze verify '" +
                               UnitFilePath(folder_) + "' >" + folder_ + "/verify.log 2>&1";
    const int status = std::system(verify.c_str());
    std::ifstream log(folder_ + "/verify.log");
    // The verify log goes into the failure message, so systemd's own complaint is shown.
    EXPECT_EQ(status, 0) << std::string(std::istreambuf_iterator<char>(log), {});
  }

  const ServiceOutcome removed = UninstallService(folder_, Recorder());
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.message, "Service uninstalled successfully");
  EXPECT_FALSE(fs::exists(UnitFilePath(folder_)));
  // A folder other than the system's is only a folder: systemd is never asked.
  EXPECT_TRUE(commands_.empty());
}

// A failure message starts with the service name, then the reason in quotes. For example,
// installing into a missing folder gives "cannot write <unit path>: No such file or directory".
TEST_F(UnitFolderTest, FailuresNameTheServiceAndTheReason) {
  const ServiceOutcome notInstalled = UninstallService(folder_, Recorder());
  EXPECT_FALSE(notInstalled.ok);
  // rfind from position 0 only checks that the message starts with this prefix; the reason that
  // follows is left open.
  EXPECT_EQ(notInstalled.message.rfind("Service \"Service_F\" failed to uninstall with error: \"", 0),
            0u)
      << notInstalled.message;

  const ServiceOutcome noFolder =
      InstallService(folder_ + "/missing", "/usr/bin/fernhold", kServiceConfigPath, Recorder());
  EXPECT_FALSE(noFolder.ok);
  EXPECT_EQ(noFolder.message, "Service \"Service_F\" failed to install with error: \"cannot write " +
                                  UnitFilePath(folder_ + "/missing") +
                                  ": No such file or directory\"");

  // A program path holding a line break, a double quote or a backslash must be refused before any
  // unit file is written.
  for (const char* program : {"/usr/bin/fern\nhold", "/opt/fern\"hold", "/opt/fern\\hold"}) {
    const ServiceOutcome refused = InstallService(folder_, program, kServiceConfigPath, Recorder());
    EXPECT_FALSE(refused.ok) << program;
    EXPECT_FALSE(fs::exists(UnitFilePath(folder_))) << "no unit half-written";
  }
  // Neither the failed uninstall nor any refused install asked the service manager for anything.
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace fernhold
