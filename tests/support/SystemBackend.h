#pragma once
// The system's own network, file system and module loader, named once for the tests that run
// on every system (POSIX's on Linux, Win32's on Windows). Tests may include a backend's
// headers; the core may not.
#ifdef _WIN32
#include "vncserver/platform/win32/Win32FileSystem.h"
#include "vncserver/platform/win32/Win32ModuleLoader.h"
#include "vncserver/platform/win32/Win32Socket.h"
#else
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/posix/PosixModuleLoader.h"
#include "vncserver/platform/posix/PosixSocket.h"
#endif

namespace fernhold::test {

#ifdef _WIN32
using SystemNetwork = platform::Win32Network;
using SystemListenSocket = platform::Win32ListenSocket;
using SystemFileSystem = platform::Win32FileSystem;
using SystemModuleLoader = platform::Win32ModuleLoader;
#else
using SystemNetwork = platform::PosixNetwork;
using SystemListenSocket = platform::PosixListenSocket;
using SystemFileSystem = platform::PosixFileSystem;
using SystemModuleLoader = platform::PosixModuleLoader;
#endif

}  // namespace fernhold::test
