#pragma once
// What the fake plugins (FakePlugin.cpp, built as shared objects into FAKE_DSM_DIR) record of
// the host's calls, and how a test finds them.
#include <string>

#include "vncserver/dsm/DSMPlugin.h"

extern "C" {
struct FakePluginState {
  int startups;
  int setParams;
  int resets;
  int transforms;
  char lastParams[256];
};
}

namespace fernhold::test {

#ifdef FAKE_DSM_DIR
inline std::string FakePlugin(const char* name) {
  return std::string(FAKE_DSM_DIR) + "/" + name + ".dsm";
}
#endif

// The record of the library plugin holds; null when it holds none.
inline FakePluginState* FakeStateOf(TDSMPlugin& plugin) {
  auto* module = plugin.LibraryHandle();
  if (module == nullptr) return nullptr;
  auto fn = reinterpret_cast<FakePluginState* (*)()>(module->Symbol("FakeState"));
  return fn ? fn() : nullptr;
}

}  // namespace fernhold::test
