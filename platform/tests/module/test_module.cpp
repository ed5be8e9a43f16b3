// A small module for the loader tests: a few exports, its own resources, a load counter.
#include "win/module.h"
#include "win/resources.h"

#include "win/export.h"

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

TOVA_EXPORT int TovTestAdd(int a, int b) { return a + b; }
TOVA_EXPORT int TovTestConstructed() { return g_constructed; }
TOVA_EXPORT HMODULE TovTestSelf() { return Self(); }
TOVA_EXPORT int TovTestLoadString(UINT id, LPWSTR buffer, int size) { return LoadStringW(Self(), id, buffer, size); }
