// A small module for the loader tests: a few exports, its own resources, a load counter.
#include "win/module.h"
#include "win/resources.h"

#define TOVTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_constructed = 0;
struct Counter {
  Counter() { ++g_constructed; }
} g_counter;

HMODULE Self() {
  HMODULE h = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&Self), &h);
  return h;
}
}  // namespace

TOVTEST_EXPORT int TovTestAdd(int a, int b) { return a + b; }
TOVTEST_EXPORT int TovTestConstructed() { return g_constructed; }
TOVTEST_EXPORT HMODULE TovTestSelf() { return Self(); }
TOVTEST_EXPORT int TovTestLoadString(UINT id, LPWSTR buffer, int size) { return LoadStringW(Self(), id, buffer, size); }
