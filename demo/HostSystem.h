#pragma once
// The system services the host programs take from their backend (stop requests, the program's
// folder, the one-copy lock, owner-only files): both backends declare them alike, so the
// host's code does not depend on which one it is built with.
#ifdef _WIN32
#include "vncserver/platform/win32/Win32Process.h"
#include "vncserver/platform/win32/Win32Service.h"
#else
#include "vncserver/platform/posix/PosixProcess.h"
#include "vncserver/platform/posix/PosixService.h"
#endif
