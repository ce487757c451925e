// Small stream plugins for the host's tests, built as real shared objects. The bytes are
// XORed and each unit gets a two-byte mark, so a unit read with the wrong length or without
// the plugin shows. Variants by definition:
//   FAKE_PARAMS          what GetParams answers (default "VNCPasswordNeeded")
//   FAKE_SETPARAMS       what SetParams returns (default 1)
//   FAKE_NO_RESET        the library lacks Reset
//   FAKE_TRANSFORM_UNITS TransformBuffer fails after this many units since Reset
// FakeState() lets a test see what the host called.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vncserver/dsm/tests/FakePlugin.h"

#ifndef FAKE_PARAMS
#define FAKE_PARAMS "VNCPasswordNeeded"
#endif
#ifndef FAKE_SETPARAMS
#define FAKE_SETPARAMS 1
#endif

namespace {
constexpr uint8_t kKey = 0x5A;
constexpr size_t kMark = 2;
std::vector<uint8_t> transformed(16), restoring(16);
char params[] = FAKE_PARAMS;
char description[] = "test plugin";
}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakePluginState state{};

__attribute__((visibility("default"))) FakePluginState* FakeState() { return &state; }
__attribute__((visibility("default"))) char* Description() { return description; }
__attribute__((visibility("default"))) int Startup() { return ++state.startups; }
__attribute__((visibility("default"))) int Shutdown() { return 1; }
__attribute__((visibility("default"))) char* GetParams() { return params; }
__attribute__((visibility("default"))) int SetParams(void*, char* text) {
  ++state.setParams;
  std::strncpy(state.lastParams, text, sizeof state.lastParams - 1);
  return FAKE_SETPARAMS;
}
#ifndef FAKE_NO_RESET
__attribute__((visibility("default"))) int Reset() {
  ++state.resets;
  state.transforms = 0;
  return 1;
}
#endif

__attribute__((visibility("default"))) uint8_t* TransformBuffer(uint8_t* data, int length,
                                                                int* out) {
#ifdef FAKE_TRANSFORM_UNITS
  if (state.transforms >= FAKE_TRANSFORM_UNITS) return nullptr;
#endif
  ++state.transforms;
  const auto n = static_cast<size_t>(length);
  transformed.resize(n + kMark);
  transformed[0] = 'F';
  transformed[1] = 'K';
  for (size_t i = 0; i < n; ++i) transformed[kMark + i] = data[i] ^ kKey;
  *out = static_cast<int>(n + kMark);
  return transformed.data();
}

__attribute__((visibility("default"))) uint8_t* RestoreBuffer(uint8_t* data, int length,
                                                              int* out) {
  if (data == nullptr) {
    const auto wire = static_cast<size_t>(length) + kMark;
    if (restoring.size() < wire) restoring.resize(wire);
    *out = static_cast<int>(wire);
    return restoring.data();
  }
  if (length < static_cast<int>(kMark) || restoring[0] != 'F' || restoring[1] != 'K') return nullptr;
  const size_t n = static_cast<size_t>(length) - kMark;
  for (size_t i = 0; i < n; ++i) data[i] = restoring[kMark + i] ^ kKey;
  *out = static_cast<int>(n);
  return data;
}

__attribute__((visibility("default"))) void FreeBuffer(uint8_t*) {}

}  // extern "C"
