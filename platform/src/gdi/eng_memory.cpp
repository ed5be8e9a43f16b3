// Engine pool memory with tags, engine semaphores, engine last error.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "win/codepage.h"
#include "win/memory.h"
#include "win/winddi.h"

namespace {

// Hands out engine memory and records each live block by address with its tag and size, in one
// table guarded by a mutex. A free looks the pointer up there first, and the live count reads the
// same table by tag. Engine semaphores are heap-allocated recursive mutexes behind opaque handles.
// The rest forwards the last error and converts text between UTF-16 and code page 1252.
struct PoolBlock {
  ULONG tag;
  std::size_t size;
};

struct Pool {
  std::mutex lock;
  std::unordered_map<void*, PoolBlock> blocks;
};

// Never destroyed, so a free made during static destruction still finds the table.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

PVOID EngAllocMem(FLONG flags, ULONG bytes, ULONG tag) {
  if (tova::fault::AllocationShouldFail()) return nullptr;
  // A request for 0 bytes takes one byte, so a null result always means failure.
  void* p = (flags & FL_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) return nullptr;
  auto& pl = pool();
  std::lock_guard g(pl.lock);
  pl.blocks[p] = {tag, bytes};
  tova::fault::NoteBlockAllocated();
  return p;
}

void EngFreeMem(PVOID mem) {
  if (!mem) return;
  auto& pl = pool();
  std::lock_guard g(pl.lock);
  auto it = pl.blocks.find(mem);
  if (it == pl.blocks.end()) return;  // not ours: ignored, as a checked build would assert
  pl.blocks.erase(it);
  std::free(mem);
  tova::fault::NoteBlockFreed();
}

PVOID EngAllocUserMem(SIZE_T bytes, ULONG tag) { return EngAllocMem(FL_ZERO_MEMORY, ULONG(bytes), tag); }
void EngFreeUserMem(PVOID mem) { EngFreeMem(mem); }

namespace tova::gdi {
long EngLiveBlocks(ULONG tag) {
  auto& pl = pool();
  std::lock_guard g(pl.lock);
  if (tag == 0) return long(pl.blocks.size());
  long n = 0;
  for (auto& [p, b] : pl.blocks) n += b.tag == tag;
  return n;
}
}  // namespace tova::gdi

// Engine semaphores are re-entrant for their owner thread.
HSEMAPHORE EngCreateSemaphore() {
  if (tova::fault::AllocationShouldFail()) return nullptr;
  return reinterpret_cast<HSEMAPHORE>(new std::recursive_mutex);
}
void EngAcquireSemaphore(HSEMAPHORE h) {
  if (h) reinterpret_cast<std::recursive_mutex*>(h)->lock();
}
void EngReleaseSemaphore(HSEMAPHORE h) {
  if (h) reinterpret_cast<std::recursive_mutex*>(h)->unlock();
}
// No thread may still hold it: destroying a locked mutex is undefined.
void EngDeleteSemaphore(HSEMAPHORE h) { delete reinterpret_cast<std::recursive_mutex*>(h); }

void EngSetLastError(ULONG error) { tova::RecordError(error); }
ULONG EngGetLastError() { return GetLastError(); }

// The 8-bit side of the engine's conversions is the system code page (1252).
void EngMultiByteToUnicodeN(LPWSTR out, ULONG outBytes, ULONG* outWritten, const char* in, ULONG inBytes) {
  int n = 0;
  // Code page 1252 gives one UTF-16 unit per byte, so input is cut to the units that fit: 10 bytes
  // into 7 output bytes convert 3 and report 6.
  if (inBytes > 0 && outBytes >= 2)
    n = MultiByteToWideChar(1252, 0, in, int(std::min<ULONG>(inBytes, outBytes / 2)), out, int(outBytes / 2));
  if (outWritten) *outWritten = ULONG(n) * 2;
}

void EngUnicodeToMultiByteN(char* out, ULONG outBytes, ULONG* outWritten, LPCWSTR in, ULONG inBytes) {
  int n = 0;
  if (inBytes >= 2 && outBytes > 0)
    n = WideCharToMultiByte(1252, 0, in, int(std::min<ULONG>(inBytes / 2, outBytes)), out, int(outBytes), nullptr,
                            nullptr);
  if (outWritten) *outWritten = ULONG(n);
}
