// The client message loop of a real server, fed the fuzz input as what a logged-on viewer sends:
// every message type, file transfer against real files and chat.
//
// Input: one byte of server settings (bit 0 file transfer off, bit 1 the screen served at half
// size, bit 2 viewer input ignored), then the viewer's messages as they follow ServerInit. The
// session is one a listening viewer gets (no authentication), so the handshake before them is
// fixed: the version and the shared flag. The input's end is the viewer closing the connection.
//
// The server runs on the recording backend with the POSIX file system; its home folder, full of
// files to list, fetch and overwrite, is made afresh for every input.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/MemorySocket.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/platform/Platform.h"
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingScreen.h"
#include "vncserver/platform/recording/RecordingSessionActions.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"
#include "vncserver/server/VNCServerThread.h"

namespace fernhold::fuzz {
namespace {

namespace fs = std::filesystem;

// Inside the sandbox's private /tmp; the seeds name files here ("C:\tmp\fernhold-fuzz\...").
const fs::path kHome = "/tmp/fernhold-fuzz";
constexpr char kHandshake[] = "RFB 003.003\n\x01";  // version, then "shared"
constexpr int kScreenWidth = 97;                    // odd sizes leave partial tiles at the edges
constexpr int kScreenHeight = 61;
// How long the end of an input waits for the server to finish what it asked for (a download
// of a large file is cut off here).
constexpr auto kSettleLimit = std::chrono::milliseconds(200);

class DirectInvoker final : public platform::Invoker {
 public:
  void Invoke(const std::function<void()>& fn) override { fn(); }
  void RunPending() override {}
};

class SilentNotifier final : public platform::Notifier {
 public:
  void ShowMessage(const std::string&, const std::string&) override {}
};

// A picture with something for every encoder: flat areas, two-colour tiles, a small palette and
// a gradient no palette holds.
void Paint(platform::RecordingScreen& screen) {
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x)
      screen.SetPixel(x, y, static_cast<uint32_t>((x * 2) << 16 | (y * 4) << 8 | (x + y)));
  screen.Fill({0, 0, 40, 20}, 0x3366CC);
  for (int y = 20; y < 36; ++y)
    for (int x = 0; x < 32; ++x) screen.SetPixel(x, y, (x / 3 + y / 2) % 2 ? 0xFFFFFF : 0x000000);
  for (int y = 36; y < kScreenHeight; ++y)
    for (int x = 40; x < 80; ++x) screen.SetPixel(x, y, 0x101010u * static_cast<uint32_t>((x + y) % 5));
}

// The files a viewer finds: the special folders (named in the user-dirs file), a folder tree to
// fetch as an archive, and a file long enough for several chunks. The rest of the sandbox's
// private /tmp goes too: what one input wrote there would otherwise slow down and steer every
// later one (a folder download of C:\tmp packs it all).
void MakeHome() {
  EmptyFolder("/tmp");
  WriteFile(kHome / ".config/user-dirs.dirs",
            "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  WriteFile(kHome / "Documents/notes.txt", "Meeting at ten.\n");
  WriteFile(kHome / "Desktop/todo.txt", "call back\n");
  WriteFile(kHome / "folder/readme.txt", "a folder to fetch\n");
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  WriteFile(kHome / "folder/sub/data.bin", data);
  std::error_code ec;
  fs::create_directories(kHome / "folder/empty", ec);
}

class Harness {
 public:
  Harness() {
    platform_.network = &network_;
    platform_.desktops = &desktops_;
    platform_.actions = &actions_;
    platform_.notifier = &notifier_;
    platform_.invoker = &invoker_;
    platform_.random = &random_;
    platform_.fileSystem = &files_;
    platform_.computerName = [] { return std::string("OFFICE-PC"); };
    platform_.createScreen = [] {
      auto screen = std::make_unique<platform::RecordingScreen>(kScreenWidth, kScreenHeight, 32);
      Paint(*screen);
      return screen;
    };
    platform_.createKeyboard = [this]() -> std::unique_ptr<platform::KeyboardDevice> {
      return std::make_unique<platform::RecordingKeyboard>(keys_);
    };
    platform_.createPointer = [this]() -> std::unique_ptr<platform::PointerDevice> {
      return std::make_unique<platform::RecordingPointer>(pointer_, kScreenWidth, kScreenHeight);
    };
    server_ = std::make_unique<TVNCServer>(platform_);
    server_->Port = 0;
    server_->FrameRate = 10;
    server_->EnableBlankMonitor = true;
    server_->RemoveWallPaperViewers = true;
    server_->ActionAftterClientDisconnect = TDisconnectAction::daLock;
    // Folders of the sandbox's own libraries pack into tens of megabytes; the limit is met
    // sooner here, and each input stays quick.
    server_->MaxFolderArchiveBytes = int64_t{4} << 20;
    // The host's side of chat: the text arrives converted, and is looked at.
    server_->OnClientChatEvent = [this](TVNCServer&, TVNCClientConnection&, const std::string& msg,
                                        int32_t) { chatBytes_ += msg.size(); };
    if (!server_->StartServer()) Violated("the server did not start");
  }

  void Run(const uint8_t* data, size_t size) {
    MakeHome();
    const uint8_t settings = size > 0 ? data[0] : 0;
    server_->FileTransfer = (settings & 1) == 0;
    server_->ServerScale = (settings & 2) != 0 ? 2 : 1;
    server_->DisableViewerInput = (settings & 4) != 0;

    std::vector<uint8_t> input(kHandshake, kHandshake + sizeof kHandshake - 1);
    if (size > 0) input.insert(input.end(), data + 1, data + size);
    auto listener = server_->Listener();
    TVNCClientConnection* session = nullptr;
    MemorySocket* socket = nullptr;
    auto owned = std::make_unique<MemorySocket>(std::move(input), [&] { Settle(*session, *socket); });
    socket = owned.get();
    auto created = listener->CreateSession(std::move(owned));
    session = created.get();
    created->SecurityType = kSecurityNone;
    listener->AddAndStart(created);
    while (!created->Finished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    created.reset();
    // The listener joins the finished session thread, so sessions do not pile up.
    network_.KickListeners();
    keys_.Clear();
    pointer_.Clear();
    actions_.ClearCalls();
  }

 private:
  // Session thread, at the end of the input: waits until the update sender has sent what was
  // asked (updates, replies, a download) and has been quiet for a moment.
  static void Settle(TVNCClientConnection& session, const MemorySocket& socket) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    uint64_t sends = socket.Sends();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const uint64_t now = socket.Sends();
      if (now == sends && !session.Sending.load() && !session.UpdateWanted()) return;
      sends = now;
    }
  }

  MemoryNetwork network_;
  platform::RecordingDesktops desktops_;
  platform::RecordingSessionActions actions_;
  SilentNotifier notifier_;
  DirectInvoker invoker_;
  platform::RecordingRandom random_;
  platform::PosixFileSystem files_;
  platform::RecordingInputLog keys_;
  platform::RecordingInputLog pointer_;
  platform::Platform platform_;
  std::unique_ptr<TVNCServer> server_;
  uint64_t chatBytes_ = 0;
};

// Made once and never destroyed: the server runs for the whole fuzzing process.
Harness* harness = nullptr;

}  // namespace
}  // namespace fernhold::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace fernhold::fuzz;
  RequireSandbox("fuzz_message_loop");
  // The special folders are in the home folder; the working folder is /tmp, so that nothing
  // lands outside what is emptied before every input should a relative path get through.
  MakeHome();
  setenv("HOME", kHome.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::current_path("/tmp");
  // When replaying one input, the server's own account of what it did.
  if (const char* trace = std::getenv("FERNHOLD_FUZZ_TRACE"); trace && *trace == '1')
    fernhold::SetTraceVerbose(true);
  harness = new Harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fernhold::fuzz::harness->Run(data, size);
  return 0;
}
