// The headless host: runs one server on the desktop (on Linux the X display) until SIGINT or
// SIGTERM (Ctrl+C or the console closing on Windows).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/Headless.h"
#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "demo/HostSystem.h"
#include "vncserver/base/TraceMessage.h"
#ifndef _WIN32
#include "vncserver/platform/x11/X11SessionActions.h"
#endif

namespace {

// What the backends' programs say differently.
#ifdef _WIN32
#define USAGE_HEAD                                                                         \
  "Usage: fernhold [options]\n"                                                             \
  "Serves this computer's desktop to VNC viewers.\n\n"                                      \
  "  --config FILE      settings file (default: option.ini beside the program)\n"
// Windows: both options stay in the usage text, but main rejects --http-port with status 2, and
// --no-http is still accepted and sets noHttp.
#define USAGE_HTTP                                                                       \
  "  --http-port N      (not in the Windows build: it has no browser page yet)\n"         \
  "  --no-http          serve no browser page (the Windows build never does yet)\n"
// Windows wording of --poll; main handles the switch the same way on both platforms and only sets
// options.poll.
#define USAGE_POLL                                                                        \
  "  --poll             find changes by comparing the whole screen FrameRate (10) times a\n" \
  "                     second instead of following the hook library's notices\n"
// The Windows-only tail of the usage text. main checks the --test-screen bounds of 1 to 8192
// itself, and the -install, -uninstall and -silent words are left for EnterProgram.
#define USAGE_SYSTEM                                                                     \
  "  --test-screen WxH  for tests only: serve a painted screen of W x H pixels (vertical\n" \
  "                     red, green, blue and white bands) whose input goes nowhere\n"     \
  "  --help             show this text\n\n"                                               \
  "Windows service Service_F (run as an administrator):\n"                                 \
  "  -install           register this program file as the service (started automatically,\n" \
  "                     as LocalSystem); it reads option.ini beside the program (or the\n"  \
  "                     --config file)\n"                                                    \
  "  -uninstall         stop the service and remove it\n"                                   \
  "  -silent            with -install or -uninstall: print nothing, report by exit status\n" \
  "The switches take \"-\" or \"/\" in any letter case. The service has no window and\n"    \
  "polls the screen; --service is the switch its registered command line carries.\n\n"     \
  "Only one copy runs per user: a second one ends at once with exit status 3 (say why\n"   \
  "with --verbose). Ctrl+C stops the server.\n\n"
// Empty on Windows so that the adjacent-literal chain in kUsage still compiles without a
// browser-page settings section.
#define USAGE_HTTP_SETTINGS ""
#else
// The POSIX head. The default config path it describes is whatever DefaultSettingsPath and the
// headless code resolve, not anything decided here.
#define USAGE_HEAD                                                                        \
  "Usage: fernhold [options]\n"                                                            \
  "Serves the X display named by DISPLAY to VNC viewers.\n\n"                               \
  "  --config FILE      settings file (default: $XDG_CONFIG_HOME/fernhold/option.ini,\n"   \
  "                     or option.ini beside the program when one is there)\n"
// POSIX: --http-port shares the port parsing of --port below, so it also accepts 0 to 65535.
#define USAGE_HTTP                                                                  \
  "  --http-port N      serve the browser page on port N instead of the configured one\n" \
  "  --no-http          serve no browser page (as EnableHttpConnect=0)\n"
// POSIX wording of --poll; only the description of where change notices come from differs from
// Windows.
#define USAGE_POLL                                                                        \
  "  --poll             find changes by comparing the whole screen FrameRate (10) times a\n" \
  "                     second instead of following the X server's change notices\n"
// --restore-input is handled while the arguments are parsed: main exits at once with 0 or 1,
// before the single-instance lock and before any later argument is read.
#define USAGE_SYSTEM                                                                        \
  "  --restore-input    re-enable local keyboards and mice left disabled by a crash, then exit\n" \
  "  --help             show this text\n\n"                                                  \
  "Service (systemd unit Service_F, run as root):\n"                                         \
  "  -install           write the unit for this program file, reload systemd and enable\n"   \
  "                     it; it reads /etc/fernhold/option.ini (or the --config file)\n"      \
  "  -uninstall         stop, disable and remove the unit\n"                                 \
  "  -silent            with -install or -uninstall: print nothing, report by exit status\n" \
  "  --unit-folder DIR  write or look for the unit in DIR instead of /etc/systemd/system\n"  \
  "                     (systemd itself is then left alone)\n"                               \
  "The switches take \"-\" or \"/\" in any letter case. Under systemd the service always\n"  \
  "polls the screen and serves the display its settings name:\n"                             \
  "  Display=:0         the X display to serve\n"                                            \
  "  XAuthority=        the X authority file that admits the service to it\n"                \
  "  DisplayWaitSeconds=300  how long to wait at start for the display (0: no limit)\n\n"     \
  "Only one copy runs per user: a second one ends at once with exit status 3 (say why\n"     \
  "with --verbose).\n\n"
// FERNHOLD_DATA_DIR must expand to a string literal at build time, because it is joined to its
// neighbours by literal concatenation.
#define USAGE_HTTP_SETTINGS                                                                 \
  "  EnableHttpConnect=1  serve the browser page on HttpPort (5800)\n"                        \
  "  MaxHttpConnections=64  browser connections at once; the longest idle makes room\n"       \
  "  AppletFolder=      the folder of the applet files (default: applet/ beside the program,\n" \
  "                     else " FERNHOLD_DATA_DIR "/applet)\n"
#endif

// Built at compile time from adjacent string literals and the platform macros above, so both
// builds share the common options while each keeps its own HTTP, poll and system sections.
constexpr char kUsage[] =
    USAGE_HEAD
    "  --port N           listen on port N instead of the configured one\n"
    "  --listen ADDR      listen on this address only (127.0.0.1: local users and SSH\n"
    "                     tunnels), instead of every IPv4 and IPv6 address; the browser\n"
    "                     port too\n"
    USAGE_HTTP
    "  --generate-password  when no password is configured, make one and print it\n"
    "  --no-password      serve even though no password is configured: anyone who reaches\n"
    "                     the port gets the desktop (and with FileTransfer=1 every file)\n"
    USAGE_POLL
    "  --connect HOST[:PORT]  after starting, connect out to a viewer listening on HOST\n"
    "                     (port 5500 unless given) and serve it without a password\n"
    "  --id TEXT          with --connect: announce this identification text (at most 250 bytes)\n"
    "  --dsm FILE         encrypt every session with the stream plugin FILE (DSMPlugin=1,\n"
    "                     DSMPluginUsed=FILE); viewers need the same plugin and password\n"
    "  --no-dsm           serve without the stream plugin the settings name\n"
    "  --verbose          print diagnostic messages\n"
    USAGE_SYSTEM
    "The password comes from the settings file or the environment variable FERNHOLD_PASSWORD\n"
    "(which wins when set); it is never taken from the command line. Without one the server\n"
    "does not start, unless RequireMSLogon=1, --generate-password or --no-password.\n\n"
    "Admission and logon settings (section [option] of the settings file):\n"
    "  MaxHandshakes=32   peers still logging on, in all; the longest waiting makes room\n"
    "  MaxHandshakesPerAddress=8  peers still logging on from one address; more are closed\n"
    "  AuthFailureLimit=5 failed logons from one address before it is refused (0: never)\n"
    "  AuthFailureDelay=10  seconds the address is then refused, doubling with each failure\n"
    "  AuthFailureMaxDelay=600  the longest refusal, in seconds\n"
    "  MSLogonTrustedAddresses=127.0.0.0/8,::1  addresses (comma-separated, a.b.c.d/bits or\n"
    "                     IPv6/bits) offered account logon (RequireMSLogon=1), whose key\n"
    "                     exchange is too weak for a network others can watch\n"
    "  AllowPlainMSLogon=0  1 offers account logon to every address (warned at start)\n"
    "  ListenAddress=     the address to listen on (as --listen); empty: every address\n"
    "  MaxQueuedMiB=64    replies that may wait for a viewer that does not read them\n"
    "  MaxFolderArchiveMiB=4096  the largest folder archive made or unpacked in a transfer\n"
    USAGE_HTTP_SETTINGS
    "\n"
    "Stream plugin (encryption of every session; section [option]):\n"
    "  DSMPlugin=0        1 uses the plugin DSMPluginUsed names\n"
    "  DSMPluginUsed=     the plugin file (*.dsm); a bare name is looked for beside the\n"
    "                     program, then in the installed plugin folder (fernhold-aes.dsm:\n"
    "                     AES-256-GCM keyed from the password, see the README)\n"
    "  MaxDSMSessions=64  viewers that may use the plugin at once; more are refused\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace fernhold;
  // Runs before anything else, so every thread started later inherits the blocked set and
  // termination is never delivered to an arbitrary thread.
  platform::BlockTerminationSignals();

  // The copy leaves out the program name. FindEntrySwitches scans it once, before the loop, so the
  // loop knows whether service entry words such as -install are present.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const EntrySwitches entry = FindEntrySwitches(args);
  HeadlessOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i. With none left, for example "fernhold --port" as
    // the last word, it prints the usage and ends the whole process with status 2 through
    // std::exit, not by returning.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fernhold: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // Only when an entry switch was found are the words IsSwitchWord accepts skipped; they reach
    // EnterProgram through args, which still holds them.
    if (entry.Any() && IsSwitchWord(arg)) {
      continue;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--config") {
      options.configPath = value();
#ifdef _WIN32
    } else if (arg == "--unit-folder") {
      // Refused rather than ignored, so a script written for the systemd service fails loudly on
      // Windows.
      std::fprintf(stderr, "fernhold: --unit-folder: the Windows service lives in the service "
                           "control manager, not in a unit file\n");
      return 2;
    } else if (arg == "--service") {
      options.service = true;
    } else if (arg == "--http-port") {
      std::fprintf(stderr, "fernhold: --http-port: the browser page is not in the Windows build\n");
      return 2;
    } else if (arg == "--test-screen") {
      // The text is split at its first 'x': "800x600" gives width 800 and height 600, while
      // "0x600" or "9000x10" fails the range check. width and height are references into options,
      // so a rejected value may already be stored, but main returns 2 before it is used.
      const std::string text = value();
      const auto x = text.find('x');
      int& width = options.testScreenWidth;
      int& height = options.testScreenHeight;
      if (x == std::string::npos || !ParseInteger(text.substr(0, x), width) ||
          !ParseInteger(text.substr(x + 1), height) || width < 1 || height < 1 || width > 8192 ||
          height > 8192) {
        std::fprintf(stderr, "fernhold: --test-screen needs WIDTHxHEIGHT (1 to 8192 each), not \"%s\"\n",
                     text.c_str());
        return 2;
      }
#else
    } else if (arg == "--unit-folder") {
      options.unitFolder = value();
#endif
    } else if (arg == "--port" || arg == "--http-port") {
      const std::string text = value();
      // Both flags share one parser; the reference picks which override field the parsed number
      // lands in.
      int& port = arg == "--port" ? options.portOverride : options.httpPortOverride;
      if (!ParseInteger(text, port) || port < 0 || port > 65535) {
        std::fprintf(stderr, "fernhold: %s needs a number from 0 to 65535, not \"%s\"\n",
                     arg.c_str(), text.c_str());
        return 2;
      }
    } else if (arg == "--no-http") {
      options.noHttp = true;
    } else if (arg == "--listen") {
      options.listenOverride = value();
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
      SetTraceVerbose(true);
    } else if (arg == "--connect") {
      const std::string text = value();
      // SplitHostPort fills connectHost and connectPort from the text; any form it rejects ends
      // the program with status 2.
      if (!SplitHostPort(text, options.connectHost, options.connectPort)) {
        std::fprintf(stderr, "fernhold: --connect needs HOST or HOST:PORT, not \"%s\"\n",
                     text.c_str());
        return 2;
      }
    } else if (arg == "--id") {
      options.connectId = value();
      // size() counts bytes, so 250 multibyte characters can exceed the limit.
      if (options.connectId.size() > 250) {
        std::fprintf(stderr, "fernhold: --id takes at most 250 bytes\n");
        return 2;
      }
    } else if (arg == "--dsm") {
      // dsmOverride is optional: unset keeps the settings' plugin, a name replaces it, and an
      // empty string means no plugin. Because "--dsm ''" is rejected here, an empty value can only
      // come from --no-dsm. When both appear, the later one wins.
      options.dsmOverride = value();
      if (options.dsmOverride->empty()) {
        std::fprintf(stderr, "fernhold: --dsm needs a plugin file\n");
        return 2;
      }
    } else if (arg == "--no-dsm") {
      options.dsmOverride = std::string();
    } else if (arg == "--poll") {
      options.poll = true;
    } else if (arg == "--generate-password") {
      options.generatePassword = true;
    } else if (arg == "--no-password") {
      options.noPassword = true;
    } else if (arg == "--restore-input") {
#ifdef _WIN32
      std::fputs("fernhold: --restore-input: the Windows build does not disable local input yet\n",
                 stderr);
      return 2;
#else
      // Any option parsed before this one, such as --verbose, has already taken effect; no others
      // are read.
      const bool ok = platform::RestoreLocalInput();
      std::puts(ok ? "Local input devices enabled." : "Could not reach the X display.");
      return ok ? 0 : 1;
#endif
    } else {
      std::fprintf(stderr, "fernhold: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // Filled in by EnterProgram. The lock stays held until main returns, which covers the whole of
  // RunHeadless.
  std::unique_ptr<platform::SingleInstanceLock> instance;
  // Install and uninstall outcomes go to stdout on success and to stderr on failure; the note, if
  // any, always goes to stderr.
  const auto show = [](const ServiceOutcome& outcome, const std::string& note) {
    std::fprintf(outcome.ok ? stdout : stderr, "%s\n", outcome.message.c_str());
    if (!note.empty()) std::fprintf(stderr, "fernhold: %s\n", note.c_str());
  };
  // --generate-password (and so scripts/run.sh) is not held to one copy.
  if (auto status = EnterProgram(args, options, "fernhold", !options.generatePassword, instance,
                                 show)) {
    return *status;
  }
  // Reached only when EnterProgram lets the program go on; the server's own result becomes the
  // exit status.
  return RunHeadless(options);
}
