/*
 * Checks a file layer that offers the Windows file API on top of a per-test machine root, by
 * calling it as a program would and comparing results, last-error codes and file contents. The
 * fixture makes C:\work the current directory, so relative names in the tests resolve there, and
 * its small write and read helpers turn most checks into a string comparison. Many tests run as
 * one sequence: file names, handles and seek positions carry over from one expectation to the
 * next, so steps cannot be reordered freely. The last part registers a fake device and checks that
 * opens, writes and control calls reach it instead of the disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/machine.h"
#include "win/sync.h"
#include "win/system.h"

namespace {

// Every test gets a fresh machine root and current directory.
class Files : public tova::test::MachineRootTest {
 protected:
  // The base class must set up its root first, because C:\work is created inside it. The
  // environment is reset as well, so a variable changed by one test, such as TMP in
  // TemporaryNames, does not reach the next.
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::ResetEnvironment();
    ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work"));
  }
  // Steps out of C:\work and empties the list of delayed moves while the root is still there; the
  // base class is torn down last.
  void TearDown() override {
    SetCurrentDirectoryW(u"C:\\");
    tova::file::ClearPendingRenames();
    MachineRootTest::TearDown();
  }

  // Replaces the file's whole content. It opens with no sharing, so it fails while another handle
  // with data access holds the file. A failed ASSERT here only returns from Put; the calling test
  // goes on.
  static void Put(const char16_t* name, std::string_view content) {
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr));
    CloseHandle(h);
  }
  // Returns the content, or the error code in angle brackets when the open fails: a missing file
  // gives "<2>". A failed comparison therefore shows the reason in its message. At most 4096 bytes
  // are read, and since only reading is shared, a handle open for writing makes it fail.
  static std::string Get(const char16_t* name) {
    HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
    std::string out(4096, '\0');
    DWORD read = 0;
    ReadFile(h, out.data(), DWORD(out.size()), &read, nullptr);
    CloseHandle(h);
    out.resize(read);
    return out;
  }

  std::filesystem::path root_;
};

// One row of the table below. When exists is true the file holds the five bytes "12345" before the
// open, so a size of 5 means the content was kept and 0 means it was cut or newly made.
struct DispositionCase {
  DWORD disposition;
  bool exists;
  DWORD error;  // last error after the call
  bool opened;
  std::size_t size;  // of the file afterwards (when opened)
};

TEST_F(Files, CreateDispositions) {
  const DispositionCase cases[] = {
      {CREATE_NEW, true, ERROR_FILE_EXISTS, false, 5},      {CREATE_NEW, false, ERROR_SUCCESS, true, 0},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, 0}, {CREATE_ALWAYS, false, ERROR_SUCCESS, true, 0},
      {OPEN_EXISTING, true, ERROR_SUCCESS, true, 5},        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, 0},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, 5},   {OPEN_ALWAYS, false, ERROR_SUCCESS, true, 0},
      {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, 0},    {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, 0},
  };
  for (const auto& c : cases) {
    // Gives each row a clean start whatever the previous one left behind. The result is ignored
    // because the file may well be absent.
    DeleteFileW(u"d.bin");
    if (c.exists) Put(u"d.bin", "12345");
    // A marker value: rows that expect ERROR_SUCCESS pass only if a successful open really writes
    // the last error and does not leave the old one in place.
    SetLastError(0xBAD);
    HANDLE h =
        CreateFileW(u"d.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string where = "disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " absent");
    // Checked before GetFileSize and CloseHandle, which could change the last error.
    EXPECT_EQ(GetLastError(), c.error) << where;
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened) << where;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetFileSize(h, nullptr), c.size) << where;
      CloseHandle(h);
    }
  }
  // Returns the last error of an open that must fail. CloseHandle runs only if the open succeeds
  // after all, so on the expected path nothing comes between the open and GetLastError.
  auto fails = [](const char16_t* name, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(name, access, 0, nullptr, disposition, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return GetLastError();
  };
  EXPECT_EQ(fails(u"C:\\nowhere\\x.bin", GENERIC_WRITE, CREATE_ALWAYS), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(fails(u"C:\\nowhere\\x.bin", GENERIC_READ, OPEN_EXISTING), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(fails(u"C:\\work", GENERIC_READ, OPEN_EXISTING), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fails(u"a*.bin", GENERIC_WRITE, CREATE_ALWAYS), ERROR_INVALID_NAME);
  // The valid dispositions run from 1 (CREATE_NEW) to 5 (TRUNCATE_EXISTING), so 0 and 6 are the
  // values just outside the range.
  EXPECT_EQ(fails(u"d.bin", GENERIC_WRITE, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fails(u"d.bin", GENERIC_WRITE, 6), ERROR_INVALID_PARAMETER);
  // Truncating needs write access; with GENERIC_READ alone the request itself is invalid, whether
  // or not the file exists.
  EXPECT_EQ(fails(u"d.bin", GENERIC_READ, TRUNCATE_EXISTING), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fails(u"", GENERIC_READ, OPEN_EXISTING), ERROR_PATH_NOT_FOUND);
  // MAX_PATH counts the terminator, so a name of MAX_PATH characters is too long by itself, even
  // before the current directory is put in front.
  std::u16string tooLong(MAX_PATH, u'a');
  EXPECT_EQ(fails(tooLong.c_str(), GENERIC_READ, OPEN_EXISTING), ERROR_FILENAME_EXCED_RANGE);
  Put(u"d.bin", "D");
  EXPECT_EQ(Get(u"C:\\WORK\\D.BIN"), "D") << "names ignore case";
  HANDLE a = CreateFileA("C:\\work\\d.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  CloseHandle(a);
}

// Follows one handle through a chain of positions, each step starting where the last one stopped.
// The write ends at 11, the seek to 6 leaves "world" to read, and that read ends at 11 again.
// Going back 5 gives 6, and 11 back from the end gives 0.
TEST_F(Files, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileW(u"rw.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  char buf[16] = {};
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), 6u);
  EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_END), 0u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Only the origins 0 to 2 exist (begin, current, end), so 7 must be refused.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 0u) << "a failed seek does not move";

  LONG high = 1;  // 64-bit positions through the high word
  // The high word is input and output: 1 in the high word and 16 in the low one mean position
  // 0x100000010, which comes back split in the same way.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // With a high word given, the low part is unsigned, so -1 with high 0 means position 0xFFFFFFFF,
  // whereas the same -1 without a high word was a negative seek above. The result equals
  // INVALID_SET_FILE_POINTER, so only the last error tells success from failure, and the marker
  // shows that it was cleared.
  high = 0;
  SetLastError(0xBAD);
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a real position 0xFFFFFFFF";

  // SetEndOfFile cuts or extends at the current position: first from 11 bytes down to 5, then up
  // to 100. The 7 in sizeHigh shows that the high word is written even when it is zero.
  SetFilePointer(h, 5, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD sizeHigh = 7;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 5u);
  EXPECT_EQ(sizeHigh, 0u);
  SetFilePointer(h, 100, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 100u);

  // Overlapped requests complete at once at their own offset.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  // The offset in the structure decides where the write goes, not the handle's position of 100.
  // Two bytes at 200 make the file 202 long; written at the handle's position they would have made
  // it 102.
  ov.Offset = 200;
  ov.hEvent = done;
  ASSERT_TRUE(WriteFile(h, "XY", 2, &n, &ov));
  // A timeout of zero only polls, so this passes only if the event was already signalled when
  // WriteFile returned.
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(GetFileSize(h, nullptr), 202u);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  CloseHandle(done);

  HANDLE ro = CreateFileW(u"rw.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(ro, "z", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(ro));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(ro);
  HANDLE wo = CreateFileW(u"rw.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(wo);
  // The handle was closed just above, so the error changes from missing access to an invalid
  // handle.
  EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, WriteFaultsAreInjected) {
  HANDLE h = CreateFileW(u"f.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // Armed after the open and before the writes: one write passes, the next fails with the given
  // error, and later ones pass again. As both counts are 1, this test does not show which argument
  // is which.
  tova::fault::FailFileWrites(1, 1, ERROR_DISK_FULL);
  // The 99 makes sure that the failing write below sets the count to zero itself.
  DWORD n = 99;
  EXPECT_TRUE(WriteFile(h, "a", 1, &n, nullptr));
  EXPECT_FALSE(WriteFile(h, "b", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFile(h, "c", 1, &n, nullptr));
  tova::fault::ResetFileWriteFaults();
  CloseHandle(h);
  // The failed write must leave no byte and no gap behind, so "a" and "c" stand side by side.
  EXPECT_EQ(Get(u"f.bin"), "ac");
}

// Sharing is checked in both directions: the access a new open asks for must be shared by the
// handles already there, and the access they hold must be shared by the new open. The handle held
// here reads and shares only reading, which the next opens, the copy, the delete and the move run
// up against.
TEST_F(Files, SharingDecidesWhatElseMayOpen) {
  Put(u"s.dll", "code");
  HANDLE held = CreateFileW(u"s.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HANDLE reader = CreateFileW(u"s.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  // The new open shares reading, so the clash lies in the write access that the held handle does
  // not share.
  EXPECT_EQ(CreateFileW(u"s.dll", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(CreateFileW(u"s.dll", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE)
      << "a new open that does not share reading with the open reader";
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE query = CreateFileW(u"s.dll", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(query, INVALID_HANDLE_VALUE) << "an open without data access never clashes";
  CloseHandle(query);
  Put(u"new.dll", "newer");
  EXPECT_FALSE(CopyFileW(u"new.dll", u"s.dll", FALSE)) << "a file in use is not replaced";
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"s.dll"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"new.dll", u"s.dll", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  // The same copy that failed above succeeds once the handle is closed, so the open handle was the
  // only obstacle.
  EXPECT_TRUE(CopyFileW(u"new.dll", u"s.dll", FALSE));
  EXPECT_EQ(Get(u"s.dll"), "newer");

  HANDLE shared =
      CreateFileW(u"s.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeleteFileW(u"s.dll")) << "FILE_SHARE_DELETE lets it go";
  CloseHandle(shared);

  // A deleted file's open no longer names the path: a new file there is its own.
  HANDLE doomed =
      CreateFileW(u"d.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_TRUE(DeleteFileW(u"d.tmp"));
  Put(u"d.tmp", "fresh");
  // Delete-on-close takes effect here and must apply to the file this handle opened, not to
  // whatever now bears its name. Otherwise the next line would read "<2>" instead of "fresh".
  CloseHandle(doomed);
  EXPECT_EQ(Get(u"d.tmp"), "fresh");

  HANDLE temp = CreateFileW(u"t.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // The query works although the handle shares nothing, and the delete-on-close flag does not show
  // up among the attributes.
  EXPECT_EQ(GetFileAttributesW(u"t.tmp"), FILE_ATTRIBUTE_TEMPORARY);
  CloseHandle(temp);
  EXPECT_EQ(GetFileAttributesW(u"t.tmp"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Files, AttributesAndReadOnly) {
  Put(u"r.txt", "data");
  EXPECT_EQ(GetFileAttributesW(u"r.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(u"C:\\work"), FILE_ATTRIBUTE_DIRECTORY);
  // Replaces the whole set of attributes: FILE_ATTRIBUTE_NORMAL stands for "none set" and
  // disappears as soon as another one is present.
  ASSERT_TRUE(SetFileAttributesW(u"r.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(u"r.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(CreateFileW(u"r.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Reading a read-only file is allowed, but CREATE_ALWAYS would empty it, so it is refused even
  // when only GENERIC_READ is asked for. The Get below confirms that the content survived both
  // attempts.
  EXPECT_EQ(CreateFileW(u"r.txt", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"r.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(u"r.txt"), "data");
  // TRUE as the last argument means the copy fails if the target exists; it is still absent here,
  // so the copy goes through.
  ASSERT_TRUE(CopyFileW(u"r.txt", u"copy.txt", TRUE));
  EXPECT_EQ(GetFileAttributesW(u"copy.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)
      << "copies carry the attributes";
  EXPECT_FALSE(CopyFileW(u"r.txt", u"copy.txt", FALSE)) << "a read-only target is not overwritten";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Clearing read-only keeps the others (what setup does to installed files).
  DWORD a = GetFileAttributesW(u"copy.txt");
  ASSERT_TRUE(SetFileAttributesW(u"copy.txt", a & ~FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"copy.txt"), FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(SetFileAttributesW(u"r.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(u"r.txt"), FILE_ATTRIBUTE_NORMAL);
  // The delete that was refused above works once the read-only attribute is gone.
  EXPECT_TRUE(DeleteFileW(u"r.txt"));

  EXPECT_EQ(GetFileAttributesW(u"missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\none\\missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributesW(u"missing.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, CopyMoveDeleteAndFolders) {
  Put(u"a.txt", "AAA");
  Put(u"b.txt", "BBB");
  EXPECT_FALSE(CopyFileW(u"a.txt", u"b.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_TRUE(CopyFileW(u"a.txt", u"b.txt", FALSE));
  EXPECT_EQ(Get(u"b.txt"), "AAA");
  EXPECT_FALSE(CopyFileW(u"none.txt", u"c.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileW(u"a.txt", u"C:\\none\\c.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_FALSE(MoveFileW(u"a.txt", u"b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // After the copy both files hold "AAA", so a.txt gets new content; otherwise the check after the
  // move could not tell a replaced target from an untouched one.
  Put(u"a.txt", "new A");
  EXPECT_TRUE(MoveFileExW(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get(u"b.txt"), "new A");
  EXPECT_EQ(GetFileAttributesW(u"a.txt"), INVALID_FILE_ATTRIBUTES);
  // Names ignore case, so the target seems to exist already, but it is the source itself. This
  // must not end in ERROR_ALREADY_EXISTS as the move onto a different file did.
  EXPECT_TRUE(MoveFileW(u"b.txt", u"B.TXT")) << "a change of case only";
  // Leaving out the target means deletion, which is accepted only together with
  // MOVEFILE_DELAY_UNTIL_REBOOT, as DelayedMovesAreRecordedNotDone shows.
  EXPECT_FALSE(MoveFileExW(u"b.txt", nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(MoveFileW(u"none.txt", u"x.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_FALSE(CreateDirectoryW(u"C:\\work", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created; C:\a does not exist, so the call fails instead of
  // making both folders.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryW(u"sub", nullptr));
  ASSERT_TRUE(MoveFileW(u"b.txt", u"sub\\b.txt"));
  EXPECT_FALSE(RemoveDirectoryW(u"sub"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Each kind of entry has its own call: removing a file as a folder gives ERROR_DIRECTORY, and
  // deleting a folder as a file, further down, gives ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(u"sub\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(MoveFileW(u"sub", u"moved")) << "folders move with their contents";
  EXPECT_EQ(Get(u"moved\\b.txt"), "new A");
  EXPECT_FALSE(DeleteFileW(u"moved"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileW(u"moved\\b.txt"));
  EXPECT_FALSE(DeleteFileW(u"moved\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(u"moved"));
  EXPECT_FALSE(RemoveDirectoryW(u"moved"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, FindWithWildcards) {
  for (const char16_t* name : {u"a.txt", u"B.TXT", u"abc.dat", u"abcd", u"x.y.z"}) Put(name, "12");
  ASSERT_TRUE(CreateDirectoryW(u"sub", nullptr));
  // Collects the names in the order they are reported, or returns a single "<code>" entry when the
  // search does not start, so both outcomes fit the same table. It also checks that the search
  // ends with ERROR_NO_MORE_FILES and not through some other error. Narrowing to char is enough
  // because the test names are plain ASCII.
  auto find = [](const char16_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return std::vector<std::string>{"<" + std::to_string(GetLastError()) + ">"};
    do {
      std::string n;
      for (const WCHAR* p = d.cFileName; *p; ++p) n += char(*p);
      names.push_back(n);
    } while (FindNextFileW(h, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  const std::string notFound = "<" + std::to_string(ERROR_FILE_NOT_FOUND) + ">";
  // The lists are compared in order, so they also fix the sorting and the lower case in which
  // B.TXT comes back. "*.*" and "abcd.*" match names without a dot too, and "?" finds only ".",
  // the one name that is a single character long.
  const std::pair<const char16_t*, V> cases[] = {
      {u"*.txt", {"a.txt", "b.txt"}},
      {u"*.TXT", {"a.txt", "b.txt"}},
      {u"?.txt", {"a.txt", "b.txt"}},
      {u"abc*", {"abc.dat", "abcd"}},
      {u"ab?d", {"abcd"}},
      {u"abcd.*", {"abcd"}},
      {u"*.z", {"x.y.z"}},
      {u"*", {".", "..", "a.txt", "abc.dat", "abcd", "b.txt", "sub", "x.y.z"}},
      {u"*.*", {".", "..", "a.txt", "abc.dat", "abcd", "b.txt", "sub", "x.y.z"}},
      {u"C:\\WORK\\A.TXT", {"a.txt"}},
      {u"?", {"."}},
      {u"nomatch*", {notFound}},
      {u"C:\\none\\*", {"<" + std::to_string(ERROR_PATH_NOT_FOUND) + ">"}},
  };
  for (const auto& [pattern, expected] : cases) {
    std::string p;
    for (const char16_t* c = pattern; *c; ++c) p += char(*c);
    EXPECT_EQ(find(pattern), expected) << p;
  }
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(u"C:\\work\\s*", &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  h = FindFirstFileW(u"a.txt", &d);
  EXPECT_EQ(d.nFileSizeLow, 2u);
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  FindClose(h);
  // An event is a valid handle of another kind, so FindClose has to check the type and not just
  // whether the handle exists.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(FindClose(ev)) << "not a find handle";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
}

TEST_F(Files, DelayedMovesAreRecordedNotDone) {
  Put(u"C:\\work\\new.dll", "new");
  Put(u"C:\\work\\old.dll", "old");
  Put(u"C:\\work\\gone.exe", "x");
  ASSERT_TRUE(MoveFileExW(u"new.dll", u"old.dll", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\gone.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // A delayed move cannot be combined with MOVEFILE_COPY_ALLOWED. The refused call must not be
  // recorded either, which is why the list below holds two entries.
  EXPECT_FALSE(MoveFileExW(u"new.dll", u"x.dll", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"old.dll"), "old") << "nothing moves before the restart";

  auto list = tova::file::PendingRenames();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source, u"C:\\work\\new.dll");
  EXPECT_EQ(list[0].target, u"C:\\work\\old.dll");
  EXPECT_TRUE(list[0].replaceExisting);
  EXPECT_EQ(list[1].source, u"C:\\work\\gone.exe");
  EXPECT_EQ(list[1].target, u"");
  // Each entry is a pair of strings, source then target, each ended by a NUL; "!" before the
  // target marks replacement, and an empty target means deletion. After gone.exe the first NUL
  // ends the source, the second is the empty target, and the literal's own terminator closes the
  // whole list.
  const char16_t expected[] =
      u"\\??\\C:\\work\\new.dll\0!\\??\\C:\\work\\old.dll\0"
      u"\\??\\C:\\work\\gone.exe\0\0";
  // The length is passed explicitly because building the string from the pointer alone would stop
  // at the first NUL. std::size counts the literal's terminator, which belongs to the expected
  // value.
  EXPECT_EQ(tova::file::PendingRenamesMultiSz(), std::u16string(expected, std::size(expected)));

  // Counts the moves and deletions that were carried out: both here, and none further down where
  // the target exists and replacing was not asked for.
  EXPECT_EQ(tova::file::RunPendingRenames(), 2u);
  EXPECT_EQ(Get(u"old.dll"), "new");
  EXPECT_EQ(GetFileAttributesW(u"new.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"gone.exe"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(tova::file::PendingRenames().empty());

  // Without the replace flag a move onto an existing file does not happen at the restart.
  Put(u"a.dll", "a");
  Put(u"b.dll", "b");
  ASSERT_TRUE(MoveFileExW(u"a.dll", u"b.dll", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(tova::file::RunPendingRenames(), 0u);
  EXPECT_EQ(Get(u"b.dll"), "b");
}

// Writes the stored list by hand, with a tab between flag, source and target. The first line has a
// NUL inside its source, the second a control character in its target, and the third no source;
// only the fourth survives. The first line needs its length of 14 spelled out, or the string would
// end at the NUL.
TEST_F(Files, PendingRenamesFileLinesThatNoWindowsPathCanHoldAreSkipped) {
  // A NUL in a name would split the multi-string form into other entries; no source, no entry.
  const std::string lines[] = {std::string("R\tC:\\a\0b\tC:\\c\n", 14), "-\tC:\\x\tC:\\y\x01\n", "-\t\tC:\\z\n",
                               "-\tC:\\kept\t\n"};
  std::ofstream out(tova::machine::Root() / "pending-file-renames.txt", std::ios::binary);
  for (const auto& l : lines) out << l;
  // Closing flushes the lines to disk before PendingRenames reads them.
  out.close();
  auto list = tova::file::PendingRenames();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, u"C:\\kept");
  const char16_t expected[] = u"\\??\\C:\\kept\0\0";
  EXPECT_EQ(tova::file::PendingRenamesMultiSz(), std::u16string(expected, std::size(expected)));
}

TEST_F(Files, TemporaryNames) {
  WCHAR path[MAX_PATH];
  // The result counts differently by outcome: "C:\TEMP\" has 8 characters, so a buffer that is too
  // small yields 9, the space needed, and a successful call yields 8, the length written.
  EXPECT_EQ(GetTempPathW(3, path), 9u) << "size needed with the terminator";
  ASSERT_EQ(GetTempPathW(MAX_PATH, path), 8u);
  EXPECT_EQ(std::u16string(path), u"C:\\TEMP\\");
  WCHAR name1[MAX_PATH], name2[MAX_PATH];
  // Only three characters of the prefix are used, so "QPTX" and "QPT" lead to the same kind of
  // name. The numbers still have to differ, since the first call has already created its file.
  UINT u1 = GetTempFileNameW(path, u"QPTX", 0, name1);
  UINT u2 = GetTempFileNameW(path, u"QPT", 0, name2);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  EXPECT_NE(u1, u2);
  std::u16string n1(name1);
  EXPECT_EQ(n1.substr(0, 11), u"C:\\TEMP\\QPT");
  EXPECT_EQ(n1.substr(n1.size() - 4), u".TMP");
  EXPECT_EQ(GetFileAttributesW(name1), FILE_ATTRIBUTE_NORMAL) << "a chosen name is created";
  WCHAR fixed[MAX_PATH];
  // A number other than zero is used as given, in upper-case hexadecimal: 0x1A2B becomes
  // QPP1A2B.TMP. The folder is passed without its trailing backslash, and one is added.
  EXPECT_EQ(GetTempFileNameW(u"C:\\TEMP", u"QPP", 0x1A2B, fixed), 0x1A2Bu);
  EXPECT_EQ(std::u16string(fixed), u"C:\\TEMP\\QPP1A2B.TMP");
  EXPECT_EQ(GetFileAttributesW(fixed), INVALID_FILE_ATTRIBUTES) << "a given number only makes the name";
  EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"QPT", 0, fixed), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // The folder is taken from TMP at the time of the call, and the missing backslash is appended: 7
  // characters become 8.
  ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", u"C:\\work"));
  ASSERT_EQ(GetTempPathW(MAX_PATH, path), 8u);
  EXPECT_EQ(std::u16string(path), u"C:\\work\\");
}

TEST_F(Files, FullPathNames) {
  // Relative names start from C:\work, and surplus ".." parts stop at the root. In ".\a\.\b\..\c"
  // the dots vanish and ".." cancels b, leaving a\c. "D:rel" resolves against the root of D,
  // because the current directory lies on C, while "c:rel" uses it. Device names pass through
  // unchanged.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"x.txt", u"C:\\work\\x.txt"},
      {u"..\\x.txt", u"C:\\x.txt"},
      {u".\\a\\.\\b\\..\\c", u"C:\\work\\a\\c"},
      {u"C:\\a\\..\\..\\..\\b", u"C:\\b"},
      {u"\\top", u"C:\\top"},
      {u"D:\\x/y//z\\", u"D:\\x\\y\\z\\"},
      {u"D:rel", u"D:\\rel"},
      {u"c:rel", u"C:\\work\\rel"},
      {u"\\\\server\\share\\a\\..\\b", u"\\\\server\\share\\b"},
      {u"\\\\.\\TOVM2LP1", u"\\\\.\\TOVM2LP1"},
  };
  for (const auto& [in, out] : cases) {
    WCHAR buf[MAX_PATH];
    LPWSTR part = nullptr;
    DWORD n = GetFullPathNameW(in, MAX_PATH, buf, &part);
    EXPECT_EQ(std::u16string(buf, n), std::u16string(out));
  }
  WCHAR buf[MAX_PATH];
  LPWSTR part = nullptr;
  // "C:\work" has 7 characters, "\dir" adds 4 and "\file.ext" 9, which makes 20. The buffer of 5
  // below yields 21, one more for the terminator.
  ASSERT_EQ(GetFullPathNameW(u"dir\\file.ext", MAX_PATH, buf, &part), 20u);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"file.ext");
  EXPECT_EQ(GetFullPathNameW(u"dir\\", MAX_PATH, buf, &part), 12u);
  // A path that ends in a backslash has no file part. The pointer still held the previous result,
  // so null shows that the call resets it.
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(GetFullPathNameW(u"dir\\file.ext", 5, buf, &part), 21u) << "size needed with the terminator";
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\work\\none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The failed change above must leave the current directory as it was.
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 7u);
  EXPECT_EQ(std::u16string(buf), u"C:\\work");
}

TEST_F(Files, FileTimes) {
  Put(u"t.bin", "x");
  // The third field is the day of the week, which the conversion ignores, so 0 need not match the
  // date. The 250 milliseconds make the comparison fail if times were kept in whole seconds.
  SYSTEMTIME st{1999, 12, 0, 31, 23, 58, 30, 250};
  FILETIME when;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &when));
  HANDLE h = CreateFileW(u"t.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The two null pointers leave creation and last-access time alone; only the last-write time is
  // set.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(CompareFileTime(&w, &when), 0);
  CloseHandle(h);
  ASSERT_TRUE(CopyFileW(u"t.bin", u"t2.bin", FALSE));
  WIN32_FIND_DATAW d;
  HANDLE f = FindFirstFileW(u"t2.bin", &d);
  EXPECT_EQ(CompareFileTime(&d.ftLastWriteTime, &when), 0) << "copies keep the last-write time";
  FindClose(f);
  h = CreateFileW(u"t.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &when));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

// A device that echoes controls and counts what is written; tells when it is closed.
class EchoDevice : public tova::DeviceFile {
 public:
  // Keeps a reference, so the counter must outlive the device and all handles that keep it alive.
  explicit EchoDevice(std::atomic<int>& closed) : closed_(closed) {}
  ~EchoDevice() override { ++closed_; }
  DWORD Write(std::span<const BYTE> data, DWORD& written) override {
    written = DWORD(data.size());
    return ERROR_SUCCESS;
  }
  // Accepts a single control code. The output size is checked before copying, and the returned
  // count is set only on success. memmove also copes with input and output that overlap.
  DWORD IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) override {
    if (code != 0x16201C) return ERROR_INVALID_PARAMETER;
    if (out.size() < in.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::memmove(out.data(), in.data(), in.size());
    returned = DWORD(in.size());
    return ERROR_SUCCESS;
  }

 private:
  std::atomic<int>& closed_;
};

TEST_F(Files, DeviceNamesReachRegisteredDevices) {
  std::atomic<int> closed{0};
  DWORD lastAccess = 0xFFFF;
  // The factory runs for each open and returns a new device, or null with the reason in error. It
  // captures locals of this test by reference, so the device has to be unregistered before they go
  // out of scope. Both returns spell out the same pointer type because the lambda's return type is
  // deduced from them.
  ASSERT_TRUE(tova::RegisterDevice(u"\\\\.\\TESTDEV1", [&](const tova::DeviceOpenRequest& r, DWORD& error) {
    lastAccess = r.access;
    if (r.disposition != OPEN_EXISTING) {
      error = ERROR_ACCESS_DENIED;
      return std::unique_ptr<tova::DeviceFile>();
    }
    return std::unique_ptr<tova::DeviceFile>(new EchoDevice(closed));
  }));
  // Lower case and without the "\\.\" prefix it still counts as the same name, so the null factory
  // is never put to use.
  EXPECT_FALSE(tova::RegisterDevice(u"testdev1", nullptr)) << "taken";

  HANDLE h = CreateFileW(u"\\\\.\\testdev1", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The starting value 0xFFFF shows that the factory was called and really received an access of
  // 0.
  EXPECT_EQ(lastAccess, 0u);
  BYTE in[3] = {1, 2, 3}, out[8] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x16201C, in, 3, out, 8, &returned, nullptr));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(out[2], 3);
  // Three bytes of input do not fit into two bytes of output, so the device's own error code must
  // come through as the last error.
  EXPECT_FALSE(DeviceIoControl(h, 0x16201C, in, 3, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "abcd", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  // EchoDevice overrides no read, so the refusal does not come from its code.
  EXPECT_FALSE(ReadFile(h, out, 1, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  HANDLE second = CreateFileW(u"TESTDEV1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE) << "the bare name opens the device too";
  CloseHandle(second);
  // Each open has its own device object: closing the second handle destroys one while the first
  // stays in use, and the count reaches 2 only after h is closed.
  EXPECT_EQ(closed.load(), 1);
  CloseHandle(h);
  EXPECT_EQ(closed.load(), 2);

  EXPECT_EQ(CreateFileW(u"\\\\.\\TESTDEV1", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the factory's reason";
  EXPECT_EQ(CreateFileW(u"\\\\.\\TOVM2LP9", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(tova::UnregisterDevice(u"TESTDEV1"));
  EXPECT_EQ(CreateFileW(u"\\\\.\\TESTDEV1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);

  // DOS device names never make files: NUL swallows, an unregistered LPT1 opens nothing.
  HANDLE nul = CreateFileW(u"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(nul, "abcd", 4, &written, nullptr));
  CloseHandle(nul);
  // CREATE_ALWAYS would create an ordinary file under any other name; the attribute query that
  // follows confirms that none appeared.
  EXPECT_EQ(CreateFileW(u"lpt1", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"lpt1"), INVALID_FILE_ATTRIBUTES);

  Put(u"plain.bin", "x");
  HANDLE plain = CreateFileW(u"plain.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The control code EchoDevice accepts means nothing to a file on disk, so the call fails before
  // any device code is involved.
  EXPECT_FALSE(DeviceIoControl(plain, 0x16201C, in, 3, out, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(plain);
}

}  // namespace
