#include "vncserver/server/ClientSendUpdate.h"

#include "vncserver/server/VNCClientConnection.h"

namespace fernhold {

TVNCClientSendUpdate::TVNCClientSendUpdate(TVNCClientConnection& session)
    : session_(session), thread_([this](std::stop_token stop) { Execute(stop); }) {}

TVNCClientSendUpdate::~TVNCClientSendUpdate() {
  Terminate();
  WaitFor();
}

void TVNCClientSendUpdate::Terminate() {
  thread_.request_stop();
  session_.Wake();  // after the request, so the woken sender sees it
}

void TVNCClientSendUpdate::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TVNCClientSendUpdate::Execute(std::stop_token stop) {
  while (session_.WaitForWork(stop)) {
    // Queued messages go first and whole; then at most one unit of new work per turn.
    for (;;) {
      if (!session_.FlushQueue()) return;
      if (stop.stop_requested()) return;
      if (session_.Sending.load()) {
        // While a download runs it has the viewer's bandwidth: no updates meanwhile.
        session_.SendFileChunk();
        continue;
      }
      if (session_.UpdateWanted()) {
        session_.SendFramebufferUpdate();
        continue;
      }
      break;
    }
  }
}

}  // namespace fernhold
