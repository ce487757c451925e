#pragma once
// Process-level services for hosts: termination signals and the program's folder.
#include <string>

namespace fernhold::platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later, so that
// they are taken only through TerminationRequested. Call once, first thing in main.
void BlockTerminationSignals();
// Waits up to timeoutMilliseconds for SIGINT or SIGTERM; true when one arrived.
bool TerminationRequested(int timeoutMilliseconds);
// The folder of the running executable, empty when unknown.
std::string ExecutableFolder();

}  // namespace fernhold::platform
