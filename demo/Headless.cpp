#include "demo/Headless.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demo/HostSystem.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/AddressRange.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {
namespace {

std::string GeneratePassword() {
  // Eight characters: VNC authentication uses no more than that.
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string password;
  for (int i = 0; i < 8; ++i) password += kAlphabet[pick(device)];
  return password;
}

// Where a plugin named in the settings is: a path as it stands; a bare name beside the
// program, then in the installed plugin folder. Empty when there is no such file.
std::string FindPlugin(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.empty()) return {};
  if (fs::path(name).has_parent_path()) return fs::is_regular_file(name, ec) ? name : "";
  const std::string folder = platform::ExecutableFolder();
  for (const std::string& dir : {folder, folder + "/" FERNHOLD_PLUGIN_DIR_FROM_BIN}) {
    if (!folder.empty() && fs::is_regular_file(dir + "/" + name, ec)) return dir + "/" + name;
  }
  return fs::is_regular_file(name, ec) ? fs::absolute(name, ec).string() : "";
}

}  // namespace

void LogNotifier::ShowMessage(const std::string& text, const std::string& caption) {
  // Messages may quote what a peer sent (a user name, an address).
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), Printable(text).c_str());
}

int LoadSettings(const HeadlessOptions& options, const std::string& configPath, Settings& settings,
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

int Serve(const HeadlessOptions& options, const Settings& settings, const std::string& password,
          platform::Platform& platform, const ServeHooks& hooks) {
  using namespace fernhold;
  const bool service = static_cast<bool>(hooks.notifyService);
  TVNCServer server(platform);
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
  const std::function<int()> browserPort = AttachBrowserPage(server, settings);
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
  std::printf("Fernhold serves %s on port %d\n", hooks.served.c_str(), server.BoundPort());
  if (const int httpPort = browserPort(); httpPort != 0) {
    std::printf("Browser viewer: http://HOST:%d/vnc.html (HOST: this machine's name or address)\n",
                httpPort);
  }
  std::fflush(stdout);
  if (service) {
    hooks.notifyService("READY=1\nSTATUS=Serving " + hooks.served + " on port " +
                        std::to_string(server.BoundPort()));
  }
  if (!options.connectHost.empty()) {
    server.AddClient(options.connectHost, options.connectPort, !options.connectId.empty(),
                     options.connectId);
  }

  const auto stop = [&hooks] {
    return hooks.stopRequested ? hooks.stopRequested() : platform::TerminationRequested(0);
  };
  while (!stop()) {
    hooks.waitAndRun(100);
    if (server.Lost()) break;
  }
  const bool lost = server.Lost();
  std::puts(lost ? "The display is gone; stopping" : "Stopping");
  std::fflush(stdout);
  if (service) hooks.notifyService("STOPPING=1");
  server.StopServer();
  // The service never writes its settings file: it has no window to change them in, and an
  // administrator may have edited the file while it ran.
  std::puts("Server stopped");
  return lost ? 1 : 0;
}

std::optional<int> EnterProgram(const std::vector<std::string>& args,
                                const HeadlessOptions& options, const char* program,
                                bool takeLock,
                                std::unique_ptr<platform::SingleInstanceLock>& instance,
                                const ShowServiceOutcome& show) {
  if (FindEntrySwitches(args).Any()) {
    const InstallSwitches switches = FindInstallSwitches(args);
    if (switches.install && switches.uninstall) {
      std::fprintf(stderr, "%s: -install and -uninstall together: give one of them\n", program);
      return 2;
    }
    if (switches.install || switches.uninstall) {
      std::string note;
      const ServiceOutcome outcome = InstallOrUninstallProgram(options, switches.install, note);
      if (!switches.silent) show(outcome, note);
      return outcome.ok ? 0 : 1;
    }
    // "\install": the service path, with nothing to install. A system service has no desktop,
    // so it runs without a window whichever program was started.
    return RunAsService(options);
  }
  // One copy per user, of either program: both would serve the same display on the same port.
  // A second one stays silent, as a copy started from a desktop's autostart and again by hand
  // should, but says why it ended when asked.
  if (takeLock) {
    instance = std::make_unique<platform::SingleInstanceLock>(kApplicationTitle);
    if (instance->state() == platform::SingleInstanceLock::State::kHeldElsewhere) {
      if (options.verbose) {
        std::fprintf(stderr, "%s: another copy is running (it holds %s)\n", program,
                     instance->path().c_str());
      }
      return kExitAlreadyRunning;
    }
    if (instance->state() == platform::SingleInstanceLock::State::kUnavailable) {
      // Better two copies than none: the second one's port is taken and it says so.
      TraceMessage("no single-instance lock: " + instance->error());
    }
  }
  if (IsInstalledServiceProcess(options)) return RunAsService(options);
  return std::nullopt;
}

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
}  // namespace fernhold
