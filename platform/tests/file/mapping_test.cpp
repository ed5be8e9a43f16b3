/*
 * Checks CreateFileMappingW, OpenFileMappingW and MapViewOfFile from three sides: named shared
 * memory, views over a disk file, and mapping sizes taken from the file. PatternFile writes bytes
 * that can be worked out from their offset, so a view at the wrong offset shows. Handles and views
 * are released step by step inside the tests, because what still works or fails after each release
 * is part of what is checked. Error codes are read straight after the failing call, before another
 * call can replace them.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>

#include "tova/test/machine.h"
#include "win/file.h"
#include "win/machine.h"

namespace {

class Mapping : public tova::test::MachineRootTest {
 protected:
  // A file of `size` bytes whose byte i is i % 251, open for reading and writing.
  static HANDLE PatternFile(const char16_t* name, DWORD size, DWORD share = FILE_SHARE_READ) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::vector<BYTE> bytes(size);
    // 251 does not divide 65536, so a view at that offset starts with 65536 % 251 = 25 and cannot
    // be mistaken for one at offset 0.
    for (DWORD i = 0; i < size; ++i) bytes[i] = BYTE(i % 251);
    DWORD n = 0;
    // Leaves the file pointer at the end of the data; a caller must seek before it reads through
    // the returned handle.
    WriteFile(h, bytes.data(), size, &n, nullptr);
    return h;
  }
};

TEST_F(Mapping, SharedMemorySeenThroughEveryViewAndName) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"TovaTestShared");
  ASSERT_NE(m, nullptr);
  // An existing name would give a valid handle too; only the last error tells a new mapping from
  // an old one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* a = static_cast<BYTE*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* b = static_cast<BYTE*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 4096));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b) << "each view is its own address range";
  EXPECT_EQ(a[100], 0) << "new shared memory is zeroed";
  std::memcpy(a + 100, "shared", 6);
  EXPECT_EQ(std::memcmp(b + 100, "shared", 6), 0);

  // Asks for 64 bytes under a name that already stands for 4096; the read at offset 100 through c
  // shows that the smaller size did not take hold.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, u"TovaTestShared");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, u"TovaTestShared");
  ASSERT_NE(opened, nullptr);
  auto* c = static_cast<BYTE*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(std::memcmp(c + 100, "shared", 6), 0) << "the existing mapping, size and all";

  // The mapping lives on while views exist, after its handles are closed.
  CloseHandle(m);
  CloseHandle(again);
  CloseHandle(opened);
  a[0] = 7;
  EXPECT_EQ(c[0], 7);
  // Three views are still mapped here, yet they do not keep the name alive.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"TovaTestShared"), nullptr) << "the name goes with the handles";
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_FALSE(UnmapViewOfFile(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(UnmapViewOfFile(b + 1)) << "only a view's base";
  EXPECT_TRUE(UnmapViewOfFile(b));
  EXPECT_TRUE(UnmapViewOfFile(c));

  // With no file to take a size from, size 0 is refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE, 0, 16, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Mapping, FileViewsOffsetsAndWriteBack) {
  HANDLE f = PatternFile(u"C:\\data.bin", 200000);
  HANDLE ro = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(ro, nullptr);
  auto* whole = static_cast<const BYTE*>(MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole[199999], BYTE(199999 % 251));
  auto* second = static_cast<const BYTE*>(MapViewOfFile(ro, FILE_MAP_READ, 0, 65536, 1000));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[0], BYTE(65536 % 251));
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  // 196608 is 3 * 65536, so the alignment is right, but only 200000 - 196608 = 3392 bytes remain.
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_READ, 0, 196608, 8192), nullptr) << "past the end of the mapping";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // f is open for writing, but the mapping's own PAGE_READONLY limits its views.
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  HANDLE rw = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  auto* w = static_cast<BYTE*>(MapViewOfFile(rw, FILE_MAP_WRITE, 0, 65536, 0));
  ASSERT_NE(w, nullptr);
  std::memcpy(w + 10, "XYZ", 3);
  EXPECT_EQ(second[10], 'X') << "views of one file see each other";
  EXPECT_TRUE(FlushViewOfFile(w + 10, 3));
  // 65546 is the view's offset 65536 plus the 10 bytes into w.
  SetFilePointer(f, 65546, nullptr, FILE_BEGIN);
  char back[3];
  DWORD n = 0;
  ReadFile(f, back, 3, &n, nullptr);
  EXPECT_EQ(std::string(back, 3), "XYZ");

  // A mapped file cannot lose pages.
  SetFilePointer(f, 10, nullptr, FILE_BEGIN);
  // With the pointer at 10 this would cut the file from 200000 bytes to 10.
  EXPECT_FALSE(SetEndOfFile(f));
  EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
  EXPECT_FALSE(DeleteFileW(u"C:\\data.bin"));
  for (const void* v : {static_cast<const void*>(whole), static_cast<const void*>(second), static_cast<const void*>(w)})
    UnmapViewOfFile(v);
  CloseHandle(ro);
  CloseHandle(rw);
  // The pointer is still at 10: the same cut succeeds once the views and both mappings are gone.
  EXPECT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
}

TEST_F(Mapping, SizesFromTheFile) {
  HANDLE empty = CreateFileW(u"C:\\empty.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // Size 0 means the file's own size, and an empty file has none to give.
  EXPECT_EQ(CreateFileMappingW(empty, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  HANDLE grown = CreateFileMappingW(empty, nullptr, PAGE_READWRITE, 0, 10000, nullptr);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(GetFileSize(empty, nullptr), 10000u) << "a read-write mapping grows its file";
  CloseHandle(grown);
  CloseHandle(empty);

  HANDLE readOnly = CreateFileW(u"C:\\empty.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(CreateFileMappingW(readOnly, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // 20000 is more than the file's 10000 bytes, and a read-only mapping cannot grow it.
  EXPECT_EQ(CreateFileMappingW(readOnly, nullptr, PAGE_READONLY, 0, 20000, nullptr), nullptr);
  HANDLE view = CreateFileMappingW(readOnly, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(view, nullptr);
  // The mapping keeps the file in use after its own handle is closed.
  CloseHandle(readOnly);
  // Share mode 0 needs the file to itself, so this open fails until the mapping handle, here named
  // view, is closed.
  HANDLE writer = CreateFileW(u"C:\\empty.bin", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  CloseHandle(view);
  writer = CreateFileW(u"C:\\empty.bin", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  EXPECT_EQ(CreateFileMappingW(reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFC)), nullptr, PAGE_READONLY, 0, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
