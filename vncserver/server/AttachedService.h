#pragma once
// A service that runs with the server but is built in a layer above it (the HTTP daemon): the
// server starts it last and stops it first, so that it always finds the listener and the capture
// thread running.
namespace fernhold {

class TVNCServer;

class AttachedService {
 public:
  virtual ~AttachedService() = default;
  // Main thread, at the end of StartServer. A service that cannot run tells the user itself;
  // the server runs on without it.
  virtual void Start(TVNCServer& server) = 0;
  // Main thread, first step of StopServer: ends every thread the service started and waits for
  // them. Called only after Start.
  virtual void Stop() = 0;
};

}  // namespace fernhold
