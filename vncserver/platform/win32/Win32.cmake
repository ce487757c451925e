# The Windows build (included from vncserver/CMakeLists.txt, so paths are relative to it): the
# win32 backend and the Windows unit tests. The core's libraries above are the same as on Linux.

# Windows 10's API; no min/max macros and no old Winsock from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# libzip built as a static library exports nothing through dllimport.
target_compile_definitions(fernhold_server PUBLIC ZIP_STATIC)

add_library(fernhold_win32 STATIC
  platform/win32/Win32Desktops.cpp
  platform/win32/Win32Errors.cpp
  platform/win32/Win32FileSystem.cpp
  platform/win32/Win32ModuleLoader.cpp
  platform/win32/Win32Random.cpp
  platform/win32/Win32Socket.cpp
  platform/win32/Win32System.cpp
  platform/win32/Win32Validator.cpp
  platform/win32/Win32Screen.cpp
  platform/win32/Win32Keyboard.cpp
  platform/win32/Win32Pointer.cpp
  platform/win32/Win32SessionActions.cpp
  platform/win32/Win32Invoker.cpp
  platform/win32/Win32Platform.cpp
  platform/win32/Win32Process.cpp
  platform/win32/Win32Service.cpp
  platform/win32/Win32BlankingWindow.cpp)
target_link_libraries(fernhold_win32 PUBLIC fernhold_platform ws2_32 bcrypt secur32 advapi32
                      shell32 ole32 user32 gdi32)
add_library(fernhold_backend ALIAS fernhold_win32)

if(NOT BUILD_TESTING)
  return()
endif()

# A library for the module loader's tests to load, with one export and a global of its own.
add_library(win32_test_module MODULE platform/win32/tests/TestModule.cpp)
set_target_properties(win32_test_module PROPERTIES PREFIX "" SUFFIX ".dll")
target_link_options(win32_test_module PRIVATE -static)
# A stand-in for the hook library, for the screen's tests.
add_library(win32_test_hook MODULE platform/win32/tests/TestHook.cpp)
set_target_properties(win32_test_hook PROPERTIES PREFIX "" SUFFIX ".dll")
target_link_options(win32_test_hook PRIVATE -static)

# The RFB test viewer and its helpers, on Winsock. No PNG screenshots: libpng has no mingw
# package, so the tests of real screens stay in the Linux build.
add_library(fernhold_test_support STATIC
  ../tests/support/MSLogonViewer.cpp
  ../tests/support/RfbDecoder.cpp
  ../tests/support/TestViewer.cpp
  ../tests/support/VncPassword.cpp)
target_link_libraries(fernhold_test_support PUBLIC fernhold_server fernhold_win32 GTest::gtest)

# One program, run under Wine by scripts/test-windows.sh: the core's tests on the recording
# backend, the server's among them over the win32 backend's sockets on loopback, and the win32
# backend's own.
add_executable(test_windows
  auth/tests/VncDesTest.cpp
  capture/tests/DetectChangesTest.cpp
  capture/tests/HookThreadTest.cpp
  encoding/tests/HextileTest.cpp
  encoding/tests/TranslateRectTest.cpp
  encoding/tests/ZrleTest.cpp
  input/tests/KeymapperTest.cpp
  input/tests/PointerInputTest.cpp
  server/tests/AddressRangeTest.cpp
  server/tests/LogonThrottleTest.cpp
  platform/win32/tests/Win32DesktopsTest.cpp
  platform/win32/tests/Win32FileSystemTest.cpp
  platform/win32/tests/Win32ModuleLoaderTest.cpp
  platform/win32/tests/Win32RandomTest.cpp
  platform/win32/tests/Win32SocketTest.cpp
  platform/win32/tests/Win32SystemTest.cpp
  platform/win32/tests/Win32ValidatorTest.cpp
  platform/win32/tests/Win32ScreenTest.cpp
  platform/win32/tests/Win32InputTest.cpp
  platform/win32/tests/Win32SessionActionsTest.cpp
  platform/win32/tests/Win32InvokerTest.cpp
  platform/win32/tests/Win32HostTest.cpp
  auth/tests/DHTest.cpp
  auth/tests/MSLogonTest.cpp
  encoding/tests/EncodedRectsTest.cpp
  encoding/tests/RoundTripTest.cpp
  server/tests/AdmissionTest.cpp
  server/tests/FileTransferServerTest.cpp
  server/tests/FileTransferWireTest.cpp
  server/tests/FolderArchiveTest.cpp
  server/tests/HandshakeTest.cpp
  server/tests/LogonGuardTest.cpp
  server/tests/MessageLoopTest.cpp
  server/tests/QueueBoundTest.cpp
  server/tests/ReverseConnectionTest.cpp
  server/tests/UpdateTest.cpp
  platform/win32/tests/Win32BlankingWindowTest.cpp)
# libgcrypt's static archive needs libgpg-error, which its pkg-config file leaves out, and that
# needs Winsock after it.
pkg_check_modules(GPG_ERROR REQUIRED IMPORTED_TARGET gpg-error)
set_property(TARGET PkgConfig::GPG_ERROR APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
target_link_libraries(test_windows PRIVATE fernhold_server fernhold_recording fernhold_win32
                      fernhold_test_support PkgConfig::GCRYPT PkgConfig::GPG_ERROR GTest::gtest
                      GTest::gmock GTest::gtest_main)
target_compile_definitions(test_windows PRIVATE FERNHOLD_HAVE_GCRYPT=1
                           TEST_MODULE="$<TARGET_FILE_NAME:win32_test_module>"
                           TEST_HOOK="$<TARGET_FILE_NAME:win32_test_hook>")
add_dependencies(test_windows win32_test_module win32_test_hook)

# A window that records the keys and clicks it gets, for the end-to-end test under Wine
# (tests/wine, run from Linux).
enable_language(C)
add_executable(keylog ${CMAKE_SOURCE_DIR}/tests/wine/keylog.c)
target_link_libraries(keylog PRIVATE user32 gdi32)
target_link_options(keylog PRIVATE -static)
