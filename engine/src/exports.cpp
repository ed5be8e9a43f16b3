// The deliverable's only export, EMON_Init, and the module's attach and detach.
#include "engine_ops.h"
#include "win/export.h"

namespace {

// Process attach and detach of the shared object: at unload every engine still open is closed.
struct Module {
  Module() = default;
  ~Module() { tova::engine::CloseAllEngines(); }
} g_module;

}  // namespace

// Fills the operation table (the key is not read). Always TRUE.
TOVA_EXPORT BOOL EMON_Init(const tova::engine::TChar* /*registryKey*/, tova::engine::OperationTable* table) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (table == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    tova::engine::FillOperationTable(*table);
    return TRUE;
  });
}
