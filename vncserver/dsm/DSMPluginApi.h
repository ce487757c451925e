#pragma once
// The exports a stream plugin library offers, as the server calls them (C calling convention).
// Every buffer a plugin returns is its own and stays valid until its next call.
#include <cstdint>

extern "C" {
using DSMDescriptionFn = char* (*)();
using DSMStartupFn = int (*)();
using DSMShutdownFn = int (*)();
// window: always null from the server. Above 0: configured.
using DSMSetParamsFn = int (*)(void* window, char* params);
using DSMGetParamsFn = char* (*)();
using DSMTransformBufferFn = uint8_t* (*)(uint8_t* data, int length, int* transformedLength);
// data null: returns the plugin's input buffer and, in *restoredLength, how many wire bytes
// stand for length plain bytes. Otherwise restores length wire bytes (in that input buffer)
// into data.
using DSMRestoreBufferFn = uint8_t* (*)(uint8_t* data, int length, int* restoredLength);
using DSMFreeBufferFn = void (*)(uint8_t* buffer);
using DSMResetFn = int (*)();
}
