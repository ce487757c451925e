// The headless host: runs one server on the X display until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "vncserver/platform/Invoker.h"
#include "vncserver/platform/posix/PosixProcess.h"
#include "vncserver/platform/posix/PosixService.h"
#include "vncserver/platform/x11/X11Platform.h"
#include "vncserver/platform/x11/X11SessionActions.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/http/HttpDaemon.h"
#include "vncserver/server/AddressRange.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"

namespace {

constexpr char kUsage[] =
    "Usage: fernhold [options]\n"
    "Serves the X display named by DISPLAY to VNC viewers.\n\n"
    "  --config FILE      settings file (default: $XDG_CONFIG_HOME/fernhold/option.ini,\n"
    "                     or option.ini beside the program when one is there)\n"
    "  --port N           listen on port N instead of the configured one\n"
    "  --listen ADDR      listen on this address only (127.0.0.1: local users and SSH\n"
    "                     tunnels), instead of every IPv4 and IPv6 address; the browser\n"
    "                     port too\n"
    "  --http-port N      serve the browser page on port N instead of the configured one\n"
    "  --no-http          serve no browser page (as EnableHttpConnect=0)\n"
    "  --generate-password  when no password is configured, make one and print it\n"
    "  --no-password      serve even though no password is configured: anyone who reaches\n"
    "                     the port gets the desktop (and with FileTransfer=1 every file)\n"
    "  --poll             find changes by comparing the whole screen FrameRate (10) times a\n"
    "                     second instead of following the X server's change notices\n"
    "  --connect HOST[:PORT]  after starting, connect out to a viewer listening on HOST\n"
    "                     (port 5500 unless given) and serve it without a password\n"
    "  --id TEXT          with --connect: announce this identification text (at most 250 bytes)\n"
    "  --dsm FILE         encrypt every session with the stream plugin FILE (DSMPlugin=1,\n"
    "                     DSMPluginUsed=FILE); viewers need the same plugin and password\n"
    "  --no-dsm           serve without the stream plugin the settings name\n"
    "  --verbose          print diagnostic messages\n"
    "  --restore-input    re-enable local keyboards and mice left disabled by a crash, then exit\n"
    "  --help             show this text\n\n"
    "Service (systemd unit Service_F, run as root):\n"
    "  -install           write the unit for this program file, reload systemd and enable\n"
    "                     it; it reads /etc/fernhold/option.ini (or the --config file)\n"
    "  -uninstall         stop, disable and remove the unit\n"
    "  -silent            with -install or -uninstall: print nothing, report by exit status\n"
    "  --unit-folder DIR  write or look for the unit in DIR instead of /etc/systemd/system\n"
    "                     (systemd itself is then left alone)\n"
    "The switches take \"-\" or \"/\" in any letter case. Under systemd the service always\n"
    "polls the screen and serves the display its settings name:\n"
    "  Display=:0         the X display to serve\n"
    "  XAuthority=        the X authority file that admits the service to it\n"
    "  DisplayWaitSeconds=300  how long to wait at start for the display (0: no limit)\n\n"
    "Only one copy runs per user: a second one ends at once with exit status 3 (say why\n"
    "with --verbose).\n\n"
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
    "  EnableHttpConnect=1  serve the browser page on HttpPort (5800)\n"
    "  MaxHttpConnections=64  browser connections at once; the longest idle makes room\n"
    "  AppletFolder=      the folder of the applet files (default: applet/ beside the program,\n"
    "                     else " FERNHOLD_DATA_DIR "/applet)\n\n"
    "Stream plugin (encryption of every session; section [option]):\n"
    "  DSMPlugin=0        1 uses the plugin DSMPluginUsed names\n"
    "  DSMPluginUsed=     the plugin file (*.dsm); a bare name is looked for beside the\n"
    "                     program, then in the installed plugin folder (fernhold-aes.dsm:\n"
    "                     AES-256-GCM keyed from the password, see the README)\n"
    "  MaxDSMSessions=64  viewers that may use the plugin at once; more are refused\n";

std::string Printable(const std::string& text);

class LogNotifier final : public fernhold::platform::Notifier {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    // Messages may quote what a peer sent (a user name, an address).
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), Printable(text).c_str());
  }
};

std::string DefaultConfigPath() {
  const std::string beside = fernhold::platform::ExecutableFolder();
  if (!beside.empty() && std::filesystem::exists(beside + "/option.ini")) {
    return beside + "/option.ini";
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
  else base = ".";
  return base + "/fernhold/option.ini";
}

// Text a viewer chose (chat, names) as one line on a terminal: control characters, which could
// drive the terminal or forge a line of the log, are shown escaped (\n, \x1b). Multi-byte
// UTF-8 passes unchanged.
std::string Printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escaped = [](unsigned c) {
    return std::string("\\x") + kHex[(c >> 4) & 15] + kHex[c & 15];
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F: the 8-bit control characters, which some terminals obey too.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\\u00" + escaped(static_cast<unsigned char>(text[++i])).substr(2);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += escaped(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The applet's files: applet/ beside the program (a build tree, an unpacked archive), else the
// installed copy.
// Where a plugin named in the settings is: a path as it stands; a bare name beside the
// program, then in the installed plugin folder. Empty when there is no such file.
std::string FindPlugin(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return fs::is_regular_file(name, ec) ? name : "";
  const std::string folder = fernhold::platform::ExecutableFolder();
  for (const std::string& dir : {folder, folder + "/" FERNHOLD_PLUGIN_DIR_FROM_BIN}) {
    if (!folder.empty() && fs::is_regular_file(dir + "/" + name, ec)) return dir + "/" + name;
  }
  return fs::is_regular_file(name, ec) ? fs::absolute(name, ec).string() : "";
}

std::string DefaultAppletFolder() {
  const std::string beside = fernhold::platform::ExecutableFolder();
  std::error_code ec;
  if (!beside.empty() && std::filesystem::is_directory(beside + "/applet", ec)) {
    return beside + "/applet";
  }
  return FERNHOLD_DATA_DIR "/applet";
}

std::string GeneratePassword() {
  // Eight characters: VNC authentication uses no more than that.
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string password;
  for (int i = 0; i < 8; ++i) password += kAlphabet[pick(device)];
  return password;
}

struct Options {
  std::string configPath;
  int portOverride = -1;
  int httpPortOverride = -1;
  bool noHttp = false;
  std::optional<std::string> listenOverride;
  bool generatePassword = false;
  bool noPassword = false;
  bool poll = false;
  bool verbose = false;
  std::string connectHost;
  int connectPort = 5500;
  std::string connectId;
  std::string unitFolder = fernhold::kDefaultUnitFolder;
  std::optional<std::string> dsmOverride;  // empty: no plugin
};

// Reads the settings and checks what would open the desktop wider than the user meant, before
// the display is touched or a port bound. 0, or the exit status.
int LoadSettings(const Options& options, const std::string& configPath, fernhold::Settings& settings,
                 std::string& password) {
  using namespace fernhold;
  if (!settings.Load(configPath)) {
    std::fprintf(stderr, "fernhold: cannot read %s; using the defaults\n", configPath.c_str());
  }
  password = settings.Password;
  if (const char* env = std::getenv("FERNHOLD_PASSWORD"); env && *env) password = env;
  if (password.empty() && !settings.RequireMSLogon && !options.generatePassword &&
      !options.noPassword) {
    std::fprintf(stderr,
                 "fernhold: no password is set, and without one anyone who reaches the port\n"
                 "gets the desktop (and with FileTransfer=1 every file this user can read).\n"
                 "Set one with Password= in section [option] of %s,\n"
                 "or in the environment variable FERNHOLD_PASSWORD, or start with\n"
                 "--generate-password to have one made and printed. To serve without a\n"
                 "password all the same, start with --no-password.\n",
                 configPath.c_str());
    return 2;
  }
  std::vector<AddressRange> trusted;
  if (std::string error; !ParseAddressRanges(settings.MSLogonTrustedAddresses, trusted, error)) {
    std::fprintf(stderr, "fernhold: MSLogonTrustedAddresses in %s: %s\n", configPath.c_str(),
                 error.c_str());
    return 2;
  }
  if (settings.AllowPlainMSLogon) {
    std::fputs(
        "fernhold: warning: AllowPlainMSLogon=1: account logon is offered to every\n"
        "address, and its key exchange is too weak to keep the user name and password\n"
        "from anyone who can record the connection\n",
        stderr);
  }
  return 0;
}

// Runs the server on an open display until SIGINT or SIGTERM (or the display goes away).
int Serve(const Options& options, const fernhold::Settings& settings, const std::string& password,
          fernhold::platform::X11Backend& backend, fernhold::platform::QueueInvoker& invoker,
          const std::string& display, bool service) {
  using namespace fernhold;
  TVNCServer server(backend.platform);
  // The host's own choices where they differ from the component's initial values.
  server.UseHookDLL = true;
  server.FrameRate = 10;
  server.EnableHttpConnect = true;
  std::vector<std::string> warnings;
  settings.Apply(server, warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "fernhold: warning: %s\n", w.c_str());
  if (options.portOverride >= 0) server.Port = options.portOverride;
  if (options.listenOverride) server.ListenAddress = *options.listenOverride;
  if (options.httpPortOverride >= 0) server.HttpPort = options.httpPortOverride;
  if (options.noHttp) server.EnableHttpConnect = false;
  // The browser viewer comes from the distribution's package.
  server.SetHttpService(std::make_unique<HttpService>(
      settings.AppletFolder.empty() ? DefaultAppletFolder() : settings.AppletFolder,
      "/usr/share/novnc"));
  // A service follows the screen by polling: it starts before any desktop session, whose
  // X server may not offer change notices to a client of another account.
  if (options.poll || service) server.UseHookDLL = false;
  if (options.dsmOverride) {
    server.DSMPlugin = !options.dsmOverride->empty();
    server.DSMPluginUsed = *options.dsmOverride;
  }
  if (server.DSMPlugin) {
    const std::string used = server.DSMPluginUsed.Get();
    const std::string found = FindPlugin(used);
    if (found.empty()) {
      // The component would serve without it, silently: a user who asked for encryption
      // must hear that there is none.
      std::fprintf(stderr, "fernhold: stream plugin \"%s\" not found; sessions are not encrypted\n",
                   Printable(used).c_str());
    }
    server.DSMPluginUsed = found.empty() ? used : found;
  }
  server.Password = password;
  if (password.empty() && options.generatePassword) {
    server.Password = GeneratePassword();
    std::printf("Password for viewers: %s\n", server.Password.Get().c_str());
  } else if (password.empty() && !settings.RequireMSLogon) {
    std::fputs("fernhold: warning: --no-password: viewers log on with an empty password\n", stderr);
  }

  server.OnIncomingConnection = [](TVNCServerThread&, const std::string& ip, bool&,
                                   std::string&) {
    std::printf("Incoming connection from %s\n", Printable(ip).c_str());
    std::fflush(stdout);
  };
  server.OnClientConnected = [](TVNCServer&, TVNCClientConnection& client, const std::string&,
                                int32_t id) {
    std::printf("Viewer %d connected from %s\n", id, Printable(client.RemoteIP).c_str());
    std::fflush(stdout);
  };
  server.OnClientDisconnected = [](TVNCServer&, TVNCClientConnection& client,
                                   const std::string&, int32_t id) {
    std::printf("Viewer %d disconnected (%s)\n", id, Printable(client.RemoteIP).c_str());
    std::fflush(stdout);
  };
  server.OnClientChatEvent = [](TVNCServer&, TVNCClientConnection&, const std::string& msg,
                                int32_t id) {
    std::printf("Chat (%d): %s\n", id, Printable(msg).c_str());
    std::fflush(stdout);
  };
  server.OnLogonBlocked = [](TVNCServer&, const std::string& ip, int seconds) {
    std::printf("Refusing %s for %d s after repeated failed logons\n", Printable(ip).c_str(),
                seconds);
    std::fflush(stdout);
  };

  if (!server.StartServer()) return 1;
  std::printf("Fernhold serves display %s on port %d\n", display.c_str(), server.BoundPort());
  std::fflush(stdout);
  if (service) {
    platform::NotifyServiceManager("READY=1\nSTATUS=Serving display " + display + " on port " +
                                   std::to_string(server.BoundPort()));
  }
  if (!options.connectHost.empty()) {
    server.AddClient(options.connectHost, options.connectPort, !options.connectId.empty(),
                     options.connectId);
  }

  while (!platform::TerminationRequested(0)) {
    invoker.WaitAndRun(std::chrono::milliseconds(100));
    if (server.Lost()) break;
  }
  const bool lost = server.Lost();
  std::puts(lost ? "The display is gone; stopping" : "Stopping");
  std::fflush(stdout);
  if (service) platform::NotifyServiceManager("STOPPING=1");
  server.StopServer();
  // The service never writes its settings file: it has no window to change them in, and an
  // administrator may have edited the file while it ran.
  std::puts("Server stopped");
  return lost ? 1 : 0;
}

// The service: started by systemd, on the display its settings name, which may not exist yet
// when the machine boots.
int RunAsService(const Options& options) {
  using namespace fernhold;
  if (!platform::StartedByServiceManager()) {
    // What the service control manager's refusal was: nothing is installed or served.
    std::fprintf(stderr,
                 "fernhold: the service runs only when systemd starts it "
                 "(systemctl start %s); -install and -uninstall add and remove it\n",
                 kServiceName);
    return 1;
  }
  const std::string configPath = options.configPath.empty() ? kServiceConfigPath : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    return status;
  }
  if (!settings.XAuthority.empty()) platform::SetEnvironment("XAUTHORITY", settings.XAuthority);
  std::string display = settings.Display;
  if (display.empty()) {
    if (const char* env = std::getenv("DISPLAY")) display = env;
  }
  int waitSeconds = 300;
  if (!ParseInteger(settings.DisplayWaitSeconds, waitSeconds) || waitSeconds < 0) {
    std::fprintf(stderr, "fernhold: warning: DisplayWaitSeconds \"%s\" is not a whole number of at "
                 "least 0; using 300\n", settings.DisplayWaitSeconds.c_str());
    waitSeconds = 300;
  }

  platform::QueueInvoker invoker;
  LogNotifier notifier;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<platform::X11Backend> backend;
  for (int attempt = 0;; ++attempt) {
    std::string error;
    backend = platform::CreateX11Backend(display, notifier, invoker, error);
    if (backend) break;
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waitSeconds > 0 && waited >= std::chrono::seconds(waitSeconds)) {
      std::fprintf(stderr, "fernhold: display %s did not appear within %d s: %s\n",
                   display.c_str(), waitSeconds, error.c_str());
      return 1;
    }
    // One line at the first try and then every half minute, so the journal says why the
    // service has not started without filling up.
    if (attempt % 30 == 0) {
      std::fprintf(stderr, "fernhold: waiting for display %s: %s\n", display.c_str(),
                   error.c_str());
    }
    // The start time-out is systemd's: each try buys the next few seconds.
    platform::NotifyServiceManager("STATUS=Waiting for display " + display +
                                   "\nEXTEND_TIMEOUT_USEC=5000000");
    if (platform::TerminationRequested(1000)) return 0;
  }
  return Serve(options, settings, password, *backend, invoker, display, /*service=*/true);
}

int InstallOrUninstall(const Options& options, const fernhold::InstallSwitches& switches) {
  using namespace fernhold;
  const auto run = [](const std::vector<std::string>& argv, std::string& error) {
    return platform::RunSystemCommand(argv, error);
  };
  // systemd starts the service from /, so a relative --config would name another file.
  std::error_code ec;
  const std::string configPath =
      options.configPath.empty()
          ? std::string(kServiceConfigPath)
          : std::filesystem::absolute(options.configPath, ec).lexically_normal().string();
  const ServiceOutcome outcome =
      switches.install
          ? InstallService(options.unitFolder, platform::ExecutablePath(), configPath, run)
          : UninstallService(options.unitFolder, run);
  if (!switches.silent) {
    std::fprintf(outcome.ok ? stdout : stderr, "%s\n", outcome.message.c_str());
    if (outcome.ok && switches.install && !std::filesystem::exists(configPath, ec)) {
      std::fprintf(stderr,
                   "fernhold: the service reads its settings from %s, which does not exist yet;\n"
                   "set Password= (and Display=) in its section [option] before starting it\n",
                   configPath.c_str());
    }
  }
  return outcome.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fernhold;
  platform::BlockTerminationSignals();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const EntrySwitches entry = FindEntrySwitches(args);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fernhold: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (entry.Any() && IsSwitchWord(arg)) {
      continue;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--config") {
      options.configPath = value();
    } else if (arg == "--unit-folder") {
      options.unitFolder = value();
    } else if (arg == "--port") {
      const std::string text = value();
      if (!ParseInteger(text, options.portOverride) || options.portOverride < 0 ||
          options.portOverride > 65535) {
        std::fprintf(stderr, "fernhold: --port needs a number from 0 to 65535, not \"%s\"\n",
                     text.c_str());
        return 2;
      }
    } else if (arg == "--http-port") {
      const std::string text = value();
      if (!ParseInteger(text, options.httpPortOverride) || options.httpPortOverride < 0 ||
          options.httpPortOverride > 65535) {
        std::fprintf(stderr, "fernhold: --http-port needs a number from 0 to 65535, not \"%s\"\n",
                     text.c_str());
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
      std::string host = value();
      // HOST:PORT, keeping IPv6 literals in brackets ("[::1]:5500") intact.
      const auto colon = host.rfind(':');
      const auto bracket = host.rfind(']');
      if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string portText = host.substr(colon + 1);
        if (!ParseInteger(portText, options.connectPort) || options.connectPort < 1 ||
            options.connectPort > 65535) {
          std::fprintf(stderr, "fernhold: --connect needs HOST or HOST:PORT, not \"%s\"\n",
                       host.c_str());
          return 2;
        }
        host.erase(colon);
      }
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      options.connectHost = host;
    } else if (arg == "--id") {
      options.connectId = value();
      if (options.connectId.size() > 250) {
        std::fprintf(stderr, "fernhold: --id takes at most 250 bytes\n");
        return 2;
      }
    } else if (arg == "--dsm") {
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
      const bool ok = platform::RestoreLocalInput();
      std::puts(ok ? "Local input devices enabled." : "Could not reach the X display.");
      return ok ? 0 : 1;
    } else {
      std::fprintf(stderr, "fernhold: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  if (entry.Any()) {
    const InstallSwitches switches = FindInstallSwitches(args);
    if (switches.install && switches.uninstall) {
      std::fputs("fernhold: -install and -uninstall together: give one of them\n", stderr);
      return 2;
    }
    if (switches.install || switches.uninstall) return InstallOrUninstall(options, switches);
    // "\install": the service path, with nothing to install.
    return RunAsService(options);
  }

  // One copy per user. A second one stays silent, as a copy started from a desktop's autostart
  // and again by hand should, but says why it ended when asked.
  std::optional<platform::SingleInstanceLock> instance;
  if (!options.generatePassword) {
    instance.emplace(kApplicationTitle);
    if (instance->state() == platform::SingleInstanceLock::State::kHeldElsewhere) {
      if (options.verbose) {
        std::fprintf(stderr, "fernhold: another copy is running (it holds %s)\n",
                     instance->path().c_str());
      }
      return kExitAlreadyRunning;
    }
    if (instance->state() == platform::SingleInstanceLock::State::kUnavailable) {
      // Better two copies than none: the second one's port is taken and it says so.
      TraceMessage("no single-instance lock: " + instance->error());
    }
  }
  if (IsServiceProcess(options.unitFolder, platform::CurrentUserName(),
                       platform::StartedByServiceManager())) {
    return RunAsService(options);
  }

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fputs("fernhold: no X display: set DISPLAY (scripts/run.sh starts a private one)\n",
               stderr);
    return 1;
  }
  const std::string configPath = options.configPath.empty() ? DefaultConfigPath() : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    return status;
  }
  platform::QueueInvoker invoker;
  LogNotifier notifier;
  std::string displayError;
  auto backend = platform::CreateX11Backend(display, notifier, invoker, displayError);
  if (!backend) {
    std::fprintf(stderr, "fernhold: %s\n", displayError.c_str());
    return 1;
  }
  return Serve(options, settings, password, *backend, invoker, display, /*service=*/false);
}
