// Engine pool memory with tags, engine semaphores, engine last error.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "win/memory.h"
#include "win/winddi.h"

namespace {

struct PoolBlock {
  ULONG tag;
  std::size_t size;
};

struct Pool {
  std::mutex lock;
  std::unordered_map<void*, PoolBlock> blocks;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

PVOID EngAllocMem(FLONG flags, ULONG bytes, ULONG tag) {
  if (tova::fault::AllocationShouldFail()) return nullptr;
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
void EngDeleteSemaphore(HSEMAPHORE h) { delete reinterpret_cast<std::recursive_mutex*>(h); }

void EngSetLastError(ULONG error) { SetLastError(error); }
ULONG EngGetLastError() { return GetLastError(); }

// The 8-bit side of the engine's conversions is code page 1252; the positions 0x80..0x9F that
// differ from Latin-1 are mapped through a small table.
namespace {
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
char16_t From1252(unsigned char c) { return (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : char16_t(c); }
char To1252(char16_t w) {
  if (w < 0x80 || (w >= 0xA0 && w < 0x100)) return char(w);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == w && w != 0xFFFD) return char(0x80 + i);
  return '?';
}
}  // namespace

void EngMultiByteToUnicodeN(LPWSTR out, ULONG outBytes, ULONG* outWritten, const char* in, ULONG inBytes) {
  ULONG n = std::min<ULONG>(outBytes / 2, inBytes);
  for (ULONG i = 0; i < n; ++i) out[i] = From1252(static_cast<unsigned char>(in[i]));
  if (outWritten) *outWritten = n * 2;
}

void EngUnicodeToMultiByteN(char* out, ULONG outBytes, ULONG* outWritten, LPCWSTR in, ULONG inBytes) {
  ULONG n = std::min<ULONG>(outBytes, inBytes / 2);
  for (ULONG i = 0; i < n; ++i) out[i] = To1252(in[i]);
  if (outWritten) *outWritten = n;
}
