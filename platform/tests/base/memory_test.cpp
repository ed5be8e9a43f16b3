/*
 * Exercises the layer's heaps, global memory blocks, path mapping and text helpers, and the fault
 * injection that makes chosen allocations fail. Failures are read from the return value and then
 * from the last error, so the order of the calls between matters. The injection settings outlast
 * the call that makes them, so the tests that arm them reset them before they end. Where operator
 * new takes part, a failure is armed on the thread that allocates, and a separate setting chooses
 * which threads it reaches.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>
#include <type_traits>

#include "win/machine.h"
#include "win/memory.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"

TEST(Heap, AllocFreeDestroyAndLiveCount) {
  // Blocks made elsewhere may be alive already, so the test compares against this count and not
  // against 0.
  auto before = tova::fault::LiveBlocks();
  HANDLE h = HeapCreate(0, 0, 0);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<BYTE*>(HeapAlloc(h, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(HeapSize(h, 0, p), 64u);
  // The pointer is dropped on purpose: this block is the one left for HeapDestroy to free.
  HeapAlloc(h, 0, 10);
  EXPECT_EQ(tova::fault::LiveBlocks(), before + 2);
  EXPECT_TRUE(HeapFree(h, 0, p));
  EXPECT_FALSE(HeapFree(h, 0, p));  // second free of the same block is refused
  EXPECT_TRUE(HeapDestroy(h));      // frees what is left
  EXPECT_EQ(tova::fault::LiveBlocks(), before);
  EXPECT_EQ(HeapAlloc(h, 0, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Heap, FailureInjectionSkipsThenFails) {
  // Let one allocation through, then fail one: a succeeds, b fails, c succeeds again. Heap and
  // global allocations draw on the same count.
  tova::fault::FailAllocations(1, 1);
  void* a = HeapAlloc(GetProcessHeap(), 0, 8);
  void* b = HeapAlloc(GetProcessHeap(), 0, 8);
  void* c = GlobalAlloc(GHND, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The error is b's, though c was allocated in between: a successful allocation must leave the
  // last error alone.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(c, nullptr);
  HeapFree(GetProcessHeap(), 0, a);
  GlobalFree(c);
  tova::fault::ResetAllocationFaults();
}

TEST(Global, MoveableAndFixedHandles) {
  HGLOBAL m = GlobalAlloc(GHND | GMEM_SHARE, 100);
  ASSERT_NE(m, nullptr);
  auto* p = static_cast<BYTE*>(GlobalLock(m));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), m);
  // The low byte of the flags is the lock count, 1 after the single GlobalLock.
  EXPECT_EQ(GlobalFlags(m), 1u);
  EXPECT_EQ(GlobalHandle(p), m);
  EXPECT_EQ(GlobalSize(m), 100u);
  // FALSE here means the lock count has reached zero, not that the call failed.
  EXPECT_FALSE(GlobalUnlock(m));
  EXPECT_NE(GlobalReAlloc(m, 300, GMEM_ZEROINIT), nullptr);
  p = static_cast<BYTE*>(GlobalLock(m));
  // Byte 299 is the last of the grown block; GMEM_ZEROINIT must clear the part added beyond the
  // first 100 bytes.
  EXPECT_EQ(p[299], 0);
  GlobalUnlock(m);
  // GlobalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(GlobalFree(m), nullptr);
  EXPECT_EQ(GlobalFree(m), m);  // stale handle
  EXPECT_EQ(GlobalLock(m), nullptr);

  HGLOBAL f = GlobalAlloc(GPTR, 16);
  EXPECT_EQ(GlobalLock(f), f);  // a fixed block's handle is its address
  EXPECT_EQ(GlobalFree(f), nullptr);
}

TEST(Machine, MapsWindowsPathsIntoTheRoot) {
  auto root = std::filesystem::temp_directory_path() / "tova-machine-map";
  tova::machine::SetRoot(root);
  EXPECT_EQ(tova::machine::MapPath(u"C:\\WINNT\\System32\\X.DLL"), root / "c/winnt/system32/x.dll");
  EXPECT_EQ(tova::machine::MapPath(u"\\\\srv\\Share\\a"), root / "unc/srv/share/a");
  // Steps above the drive's root are dropped, so the path stays under the drive's folder.
  EXPECT_EQ(tova::machine::MapPath(u"C:\\..\\..\\etc\\passwd"), root / "c/etc/passwd");
  EXPECT_EQ(tova::machine::MapPath(u"D:/x/./y"), root / "d/x/y");
}

TEST(Text, Utf8RoundTripAndCaseFolding) {
  std::u16string s = u"Gr\u00f6\u00dfe 1 \U0001F600";
  EXPECT_EQ(tova::ToUtf16(tova::ToUtf8(s)), s);
  EXPECT_EQ(lstrcmpiW(u"lpt1:", u"LPT1:"), 0);
  EXPECT_TRUE(tova::EqualNoCase(u"\u00e4bc", u"\u00c4BC"));
  // The count given to lstrcpynW includes the terminator, so 4 leaves room for three characters.
  WCHAR buf[4];
  lstrcpynW(buf, u"abcdef", 4);
  EXPECT_EQ(std::u16string(buf), u"abc");
}

// The injection reaches operator new only when asked, and then only on the chosen threads.
TEST(Heap, FailureInjectionReachesOperatorNewOnTheChosenThreads) {
  if (!tova::fault::OperatorNewReachable()) GTEST_SKIP() << "operator new is the sanitizer's";
  using tova::fault::NewFaults;
  // Hands the allocating body to run, which picks the thread. run must not return before the body
  // has ended, since failed is read straight after.
  auto newFailsOn = [](auto&& run) {
    bool failed = false;
    run([&] {
      tova::fault::FailAllocations(0, 1);  // armed where the new is made, not where the thread is
      // Caught inside the body, because an exception that left a std::thread's function would end
      // the process.
      try {
        // Kept where the optimiser must make it: an unused new may be left out altogether.
        static int* volatile kept;
        kept = new int(1);
        delete kept;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    // On a thread the injection does not reach, the armed failure is still waiting and would hit a
    // later allocation.
    tova::fault::ResetAllocationFaults();
    return failed;
  };
  auto here = [](auto&& body) { body(); };
  auto hostThread = [](auto&& body) { std::thread(body).join(); };
  auto layerThread = [](auto&& body) {
    // The plus sign turns the lambda into a plain function pointer, which works only without
    // captures; the body therefore travels through the thread parameter. Its address stays valid
    // because the wait below outlasts the thread.
    auto* fn = +[](LPVOID p) -> DWORD {
      (*static_cast<std::remove_reference_t<decltype(body)>*>(p))();
      return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, fn, &body, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  };
  EXPECT_FALSE(newFailsOn(here));  // off: only the layer's allocators take part
  tova::fault::ReachOperatorNew(NewFaults::ThisThread);
  EXPECT_TRUE(newFailsOn(here));
  // ThisThread means the thread that called ReachOperatorNew, so a new made on another thread
  // succeeds.
  EXPECT_FALSE(newFailsOn(hostThread));
  tova::fault::ReachOperatorNew(NewFaults::LayerThreads);
  EXPECT_FALSE(newFailsOn(here));
  EXPECT_TRUE(newFailsOn(layerThread));
  tova::fault::ReachOperatorNew(NewFaults::AllThreads);
  EXPECT_TRUE(newFailsOn(hostThread));
  tova::fault::ReachOperatorNew(NewFaults::Off);
  // A nothrow new fails without throwing.
  tova::fault::ReachOperatorNew(NewFaults::ThisThread);
  tova::fault::FailAllocations(0, 1);
  int* none = new (std::nothrow) int(2);
  EXPECT_EQ(none, nullptr);
  delete none;
  tova::fault::ReachOperatorNew(NewFaults::Off);
  tova::fault::ResetAllocationFaults();
}
