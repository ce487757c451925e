#pragma once
// Process-level services for hosts: termination signals, the program's folder and a file only
// its owner may read.
#include <string>

namespace fernhold::platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later, so that
// they are taken only through TerminationRequested. Call once, first thing in main.
void BlockTerminationSignals();
// Waits up to timeoutMilliseconds for SIGINT or SIGTERM; true when one arrived.
bool TerminationRequested(int timeoutMilliseconds);
// The folder of the running executable, empty when unknown.
std::string ExecutableFolder();
// Writes text to path, replacing the file: created readable by its owner only, and narrowed
// when an older file was wider (it holds a password).
bool WriteOwnerOnlyFile(const std::string& path, const std::string& text);

}  // namespace fernhold::platform
