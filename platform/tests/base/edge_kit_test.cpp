// The module edge kit: the public handle table, the export guard and the byte-order helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tova/bytes.h"
#include "win/export.h"
#include "win/handles.h"
#include "win/sync.h"

namespace {

// Counts its live instances in a counter owned by the test, so a test can see the moment the last
// reference lets go. The counter must outlive each Engine made with it.
struct Engine : tova::HandleObject {
  explicit Engine(std::atomic<int>* alive) : alive(alive) { ++*alive; }
  ~Engine() override { --*alive; }
  std::atomic<int>* alive;
};
// A second kind of handle object without state of its own, there to show that a typed lookup or
// close refuses the wrong kind.
struct Port : tova::HandleObject {};

TEST(Handles, CloseMarksDeadAtOnceAndFreesWithTheLastReference) {
  std::atomic<int> alive{0};
  HANDLE h = tova::InsertHandle(std::make_shared<Engine>(&alive));
  ASSERT_NE(h, nullptr);
  auto held = tova::LookupHandleAs<Engine>(h);
  ASSERT_TRUE(held);
  EXPECT_TRUE(tova::CloseHandleAs<Engine>(h));
  EXPECT_FALSE(tova::LookupHandleAs<Engine>(h)) << "closed handle still found";
  EXPECT_FALSE(tova::CloseHandleAs<Engine>(h)) << "closed twice";
  // The table has dropped its reference, so held is the one that keeps the object alive; resetting
  // it runs the destructor and takes the count to 0.
  EXPECT_EQ(alive, 1) << "object freed while a caller holds it";
  held.reset();
  EXPECT_EQ(alive, 0);
}

TEST(Handles, StaleForgedAndForeignHandlesFindNothing) {
  std::atomic<int> alive{0};
  HANDLE first = tova::InsertHandle(std::make_shared<Engine>(&alive));
  ASSERT_TRUE(tova::CloseHandleAs<Engine>(first));
  // The slot is reused at once; the stale handle must not reach the new object.
  HANDLE second = tova::InsertHandle(std::make_shared<Engine>(&alive));
  // Were the two values equal, the stale handle would name the new object and the lookup below
  // would find it.
  EXPECT_NE(first, second);
  EXPECT_FALSE(tova::LookupHandle(first));
  EXPECT_TRUE(tova::LookupHandleAs<Engine>(second));

  HANDLE port = tova::InsertHandle(std::make_shared<Port>());
  EXPECT_FALSE(tova::LookupHandleAs<Engine>(port)) << "a port handle passed as an engine";
  EXPECT_FALSE(tova::CloseHandleAs<Engine>(port)) << "closed as the wrong kind";
  EXPECT_TRUE(tova::LookupHandleAs<Port>(port)) << "a refused close changed the handle";

  // Zero, small values, all bits set, and a value whose low 32 bits are zero, which a lookup that
  // cut the handle to 32 bits would mistake for 0.
  for (std::uintptr_t forged : {std::uintptr_t(0), std::uintptr_t(1), std::uintptr_t(0x1234), std::uintptr_t(-1),
                                std::uintptr_t(0xFFFFFFFC), std::uintptr_t(0x100000000ull)}) {
    EXPECT_FALSE(tova::LookupHandle(reinterpret_cast<HANDLE>(forged))) << forged;
  }
  // Module handles are closed by their module only.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(tova::CloseHandleAs<Port>(port));
  EXPECT_TRUE(tova::CloseHandleAs<Engine>(second));
  EXPECT_EQ(alive, 0);
}

TEST(Handles, LookupsRacingCloseNeverSeeAFreedObject) {
  std::atomic<int> alive{0};
  for (int round = 0; round < 50; ++round) {
    HANDLE h = tova::InsertHandle(std::make_shared<Engine>(&alive));
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          // Either outcome is right, depending on who wins the race. When the lookup succeeds, e
          // holds a reference, so the count cannot fall below 1 while e lives.
          if (auto e = tova::LookupHandleAs<Engine>(h)) {
            EXPECT_GE(e->alive->load(), 1);
          }
        }
      });
    }
    go = true;
    EXPECT_TRUE(tova::CloseHandleAs<Engine>(h));
    // The threads use go and h by reference, and both end with this round, so the threads must be
    // joined first.
    for (auto& t : users) t.join();
  }
  EXPECT_EQ(alive, 0);
}

TEST(ExportGuard, ExceptionsBecomeTheEntrysFailure) {
  SetLastError(0);
  // The first argument is what the caller gets when the body throws. The lambda names its return
  // type because a body that only throws would deduce void.
  EXPECT_EQ(tova::Guarded(BOOL(FALSE), []() -> BOOL { throw std::bad_alloc(); }), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tova::Guarded(-1, []() -> int { throw std::runtime_error("x"); }), -1);
  EXPECT_EQ(GetLastError(), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(tova::Guarded(0, [] { return 7; }), 7);
  bool ran = false;
  // There is no return value to show the failure, so the last error must change, here from the
  // ERROR_INTERNAL_ERROR left above.
  tova::GuardedVoid([&] {
    ran = true;
    throw std::bad_alloc();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(ByteOrder, LoadsStoresAndTheBoundedReader) {
  std::uint8_t b[8] = {};
  tova::StoreLe32(b, 0x11223344);
  tova::StoreBe16(b + 4, 0xA1B2);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(b[4], 0xA1);
  EXPECT_EQ(tova::LoadLe32(b), 0x11223344u);
  EXPECT_EQ(tova::LoadBe32(b), 0x44332211u);
  // Bytes 4 to 7 are A1 B2 00 00, which read low byte first make 0x0000B2A1.
  EXPECT_EQ(tova::LoadLe64(b) >> 32, 0x0000B2A1u);

  tova::ByteVector v;
  tova::PutLe16(v, 0x0102);
  tova::PutBe32(v, 0x03040506);
  EXPECT_EQ(v, (tova::ByteVector{0x02, 0x01, 0x03, 0x04, 0x05, 0x06}));

  tova::BeReader r(v);
  std::uint16_t w;
  std::uint32_t d;
  const std::uint8_t* p;
  ASSERT_TRUE(r.U16(w));
  EXPECT_EQ(w, 0x0201);
  // Four bytes remain after the first read, so five are refused. The position must stay at 2, or
  // the U32 below would not find its four bytes.
  EXPECT_FALSE(r.Take(5, p)) << "read past the end";
  EXPECT_EQ(r.pos(), 2u) << "a failed read consumed bytes";
  ASSERT_TRUE(r.U32(d));
  EXPECT_EQ(d, 0x03040506u);
  EXPECT_FALSE(r.U16(w));
  EXPECT_TRUE(r.empty());
}

}  // namespace
