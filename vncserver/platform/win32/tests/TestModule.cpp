// A library for the module loader's tests: one export that counts its calls in a global, so a
// test can tell whether two loads share one instance.
namespace {
int calls = 0;
}

extern "C" __declspec(dllexport) int CountCall() { return ++calls; }
