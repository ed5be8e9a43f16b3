/*
 * Drives a Win32-style registry through its public calls and checks result codes, stored bytes and
 * enumeration order. Small helpers turn text into registry bytes, create keys, write and read
 * values and walk names, so most tests read as a sequence of calls on handles that they close
 * themselves. The fixture builds on a per-test machine root and restores the administrator flag,
 * which is state shared by the whole process. The later tests put the same store under several
 * threads, and under a second process started from this very executable that writes to the key its
 * parent has open.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tova/test/machine.h"
#include "win/registry.h"
#include "win/text.h"

extern char** environ;

namespace {

using Bytes = std::vector<BYTE>;

// Gives the bytes of a string as the registry stores them: two per unit, plus a zero unit when
// terminate is set. The bool counts as 0 or 1 in the size and the vector starts zeroed, so the
// terminator needs no copy: u"x" gives {'x', 0, 0, 0}.
Bytes Utf16(std::u16string_view s, bool terminate = true) {
  Bytes out((s.size() + terminate) * 2, 0);
  std::memcpy(out.data(), s.data(), s.size() * 2);
  return out;
}

// Creates or opens a key that the caller must close. A failure is recorded with EXPECT, since
// ASSERT needs a function returning void, so the test runs on with a null key.
HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, disposition), ERROR_SUCCESS);
  return key;
}

LONG Set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
}

// Asks for the size first, then fetches into a buffer of just that size. For an empty value the
// buffer's pointer may be null, which turns the second call into another size query that must
// succeed too.
Bytes Query(HKEY key, const char16_t* name, DWORD* type = nullptr) {
  DWORD size = 0;
  // A failed query gives the single byte 0xEE instead of an empty vector, because empty is a valid
  // value here and a comparison against it must not pass by accident.
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {0xEE};
  Bytes out(size);
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, out.data(), &size), ERROR_SUCCESS);
  return out;
}

// The names an enumeration gives for index 0, 1, ... until it reports ERROR_NO_MORE_ITEMS.
template <class Enumerate>
std::vector<std::u16string> Names(Enumerate enumerate) {
  std::vector<std::u16string> out;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // Goes in as the buffer's capacity with the terminator and comes back as the name's length
    // without it, so it has to be reset for each index.
    DWORD chars = 256;
    LONG rc = enumerate(i, name, &chars);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);  // any other failure ends the walk too
      break;
    }
    out.emplace_back(name, chars);
  }
  return out;
}

std::vector<std::u16string> SubKeys(HKEY key) {
  return Names([&](DWORD i, LPWSTR name, LPDWORD chars) {
    return RegEnumKeyExW(key, i, name, chars, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::u16string> Values(HKEY key) {
  return Names([&](DWORD i, LPWSTR name, LPDWORD chars) {
    return RegEnumValueW(key, i, name, chars, nullptr, nullptr, nullptr, nullptr);
  });
}

class Registry : public tova::test::MachineRootTest {
 protected:
  // The administrator flag outlives a test. A failed ASSERT leaves the test body at once and skips
  // its own restore, so the flag is put back here before the base class cleans up.
  void TearDown() override {
    tova::registry::SetCallerIsAdministrator(true);
    tova::test::MachineRootTest::TearDown();
  }
};

TEST_F(Registry, EveryTypeRoundTrips) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zerak\\TOVM2");
  // One case for each kind of data, with an empty value and the unnamed default among them. The
  // multi-string passes its length because a plain constructor would stop at the first zero: 8
  // units, 21 more and the literal's own zero make 30, and Utf16 adds a last one, 62 bytes in
  // total.
  struct Case {
    const char16_t* name;
    DWORD type;
    Bytes data;
  } cases[] = {
      {u"Text", REG_SZ, Utf16(u"Gr\u00f6\u00dfe 1")},
      {u"Expand", REG_EXPAND_SZ, Utf16(u"%SystemRoot%\\System32")},
      {u"Multi", REG_MULTI_SZ, Utf16(std::u16string(u"Parport\0+Parallel arbitrator\0", 30))},
      {u"Number", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"Blob", REG_BINARY, {0, 1, 2, 0xFF, 0, 0x80}},
      {u"Empty", REG_BINARY, {}},
      {u"None", REG_NONE, {9}},
      {nullptr, REG_SZ, Utf16(u"default value")},
  };
  // Everything is written before anything is read back, so a write that spoils an earlier value
  // shows up in the second loop.
  for (auto& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS);
  for (auto& c : cases) {
    // Starts at a value that none of the cases uses, so a query that leaves the type untouched
    // fails the check below.
    DWORD type = 99;
    EXPECT_EQ(Query(key, c.name, &type), c.data) << (c.name ? tova::ToUtf8(c.name) : "(default)");
    EXPECT_EQ(type, c.type);
  }
  // The default value answers to "" as well as to a null name.
  EXPECT_EQ(Query(key, u""), Utf16(u"default value"));
  RegCloseKey(key);
}

TEST_F(Registry, SizeQueryThenFetch) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Zerak");
  ASSERT_EQ(Set(key, u"Name", REG_SZ, Utf16(u"Zerak VX-20")), ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // 11 characters and the terminator are 12 units, or 24 bytes; sizes count bytes, not characters.
  EXPECT_EQ(size, 24u);
  BYTE small[10];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
  // A buffer that is too small still gets the full size reported. That 24 is then the capacity for
  // the next call, which is why size is not set again.
  EXPECT_EQ(size, 24u);
  BYTE exact[24];
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(exact)), u"Zerak VX-20");
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer is refused, as its capacity would be unknown.
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, exact, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Registry, NamesIgnoreCaseButKeepIt) {
  DWORD disposition = 0;
  HKEY a = Create(HKEY_LOCAL_MACHINE, u"Software\\Zerak\\TOVM2", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Different case and a trailing backslash still lead to the same key, so the disposition changes
  // to opened.
  HKEY b = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\zerak\\tovm2\\", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(Set(a, u"DisplayName", REG_SZ, Utf16(u"x")), ERROR_SUCCESS);
  ASSERT_EQ(Set(b, u"DISPLAYNAME", REG_SZ, Utf16(u"y")), ERROR_SUCCESS);
  // The second write came through the other handle and replaced the data, while the name keeps the
  // spelling of the first write.
  EXPECT_EQ(Values(a), std::vector<std::u16string>{u"DisplayName"});
  EXPECT_EQ(Query(a, u"displayname"), Utf16(u"y"));
  HKEY software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
  // Classes is listed although this test has not touched the classes root yet, so it has to be
  // there from the start.
  EXPECT_EQ(SubKeys(software), (std::vector<std::u16string>{u"Classes", u"Zerak"}));
  // The classes root is HKLM\SOFTWARE\Classes; a leading backslash is refused.
  HKEY cls = Create(HKEY_CLASSES_ROOT, u".tov");
  HKEY viaMachine;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.TOV", 0, KEY_READ, &viaMachine), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &viaMachine), ERROR_BAD_PATHNAME);
  for (HKEY k : {a, b, software, cls}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // The handle was closed in the loop above, and closing it again must be reported instead of
  // passing silently.
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, EnumerationOrderAndInfo) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Order");
  // Created out of order to show that subkeys come back sorted without regard to case. A plain
  // comparison of units would put Gamma first, since 'G' (0x47) is below 'a' (0x61).
  for (auto* name : {u"beta", u"Gamma", u"alpha"}) RegCloseKey(Create(key, name));
  EXPECT_EQ(SubKeys(key), (std::vector<std::u16string>{u"alpha", u"beta", u"Gamma"}));

  // Values, unlike subkeys, are listed in the order they were created. From z, a, middle, the
  // delete and the new z below lead to a, middle, z.
  for (auto* name : {u"z", u"a", u"middle"}) ASSERT_EQ(Set(key, name, REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"A", REG_BINARY, Bytes(40, 7)), ERROR_SUCCESS);  // overwrite keeps the place
  ASSERT_EQ(RegDeleteValueW(key, u"z"), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"z", REG_SZ, Utf16(u"again")), ERROR_SUCCESS);  // re-created goes last
  EXPECT_EQ(Values(key), (std::vector<std::u16string>{u"a", u"middle", u"z"}));

  WCHAR name[4];
  DWORD chars = 4;  // "middle" does not fit
  EXPECT_EQ(RegEnumValueW(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  BYTE data[8];
  DWORD size = sizeof data;
  // The call above may have changed chars, so it is set again. The name "a" fits this time and the
  // 40 bytes of data do not, which tests the other way to get ERROR_MORE_DATA.
  chars = 4;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 40u);

  DWORD subKeys, maxSub, values, maxName, maxData;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The longest names are counted in characters without the terminator: 5 for alpha or Gamma, 6
  // for middle. The longest data is in bytes: the 40 of "a", against 4 for middle and 12 for z.
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 40u);
  RegCloseKey(key);
}

// Rights belong to the handle, fixed when it is opened, and are checked on each call even though
// the caller is an administrator here.
TEST_F(Registry, HandleRightsAreEnforced) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights\\Existing"));
  HKEY reader, setter, sub;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(Set(reader, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
  // The value does not exist, as the write above was refused. Access denied instead of file not
  // found shows that the right is checked before the name is looked up.
  EXPECT_EQ(RegDeleteValueW(reader, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  // Opening an existing subkey through RegCreateKeyEx creates nothing and needs no right.
  ASSERT_EQ(RegCreateKeyExW(reader, u"Existing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
  // The handle carries the rights asked for when it was opened, not those of the reader it was
  // opened through.
  EXPECT_EQ(Set(sub, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(reader, nullptr), ERROR_ACCESS_DENIED);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rights", 0, KEY_SET_VALUE, &setter), ERROR_SUCCESS);
  EXPECT_EQ(Set(setter, u"v", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  DWORD size = 0;
  // The value was written just above, so this failure comes from the missing query right and not
  // from a missing value. Being allowed to write does not include reading or, as below,
  // enumerating.
  EXPECT_EQ(RegQueryValueExW(setter, u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  WCHAR name[32];
  DWORD chars = 32;
  EXPECT_EQ(RegEnumKeyExW(setter, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  for (HKEY k : {reader, setter, sub}) RegCloseKey(k);
}

TEST_F(Registry, ReadOnlyKeysRefuseUsersButNotAdministrators) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked\\Below"));
  // The mark sits on Locked, yet the checks below use Below and New, so it has to cover the keys
  // underneath as well.
  ASSERT_EQ(tova::registry::SetReadOnlyForUsers(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked", true), ERROR_SUCCESS);
  tova::registry::SetCallerIsAdministrator(false);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked\\Below", 0, KEY_WRITE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM"), ERROR_ACCESS_DENIED);  // holds a locked key
  // Reading stays allowed. The open also proves that the two refused tree deletes removed nothing,
  // not even the subkey Below.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked\\Below", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  tova::registry::SetCallerIsAdministrator(true);
  // The same open that was refused at the start succeeds once the caller is an administrator, with
  // the mark still in place.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Locked\\Below", 0, KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(Set(key, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, DeleteKeyAndTree) {
  HKEY printers = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Print\\Printers");
  // Creates the VX-20 level on the way, which gives the plain delete below a key with a subkey to
  // refuse.
  HKEY data = Create(printers, u"VX-20\\PrinterDriverData");
  ASSERT_EQ(Set(data, u"MODEL", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(printers, u"VX-20"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(printers, u"Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegDeleteTreeW(printers, u"vx-20"), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(printers).empty());
  DWORD size = 0;
  // The handle is still open while its key is gone. Calls through it report the deletion, which is
  // a different answer from that for a closed handle.
  EXPECT_EQ(RegQueryValueExW(data, u"MODEL", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(data, u"MODEL", REG_DWORD, {2, 0, 0, 0}), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteTreeW(printers, u"vx-20"), ERROR_FILE_NOT_FOUND);

  // A null subkey empties the key and keeps it.
  RegCloseKey(Create(printers, u"A\\B\\C"));
  ASSERT_EQ(Set(printers, u"v", REG_SZ, Utf16(u"x")), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(printers, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(printers).empty());
  EXPECT_TRUE(Values(printers).empty());
  HKEY again;
  // Opened by its full path, because the printers handle alone would not show that the key can
  // still be found by name.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Print\\Printers", 0, KEY_READ, &again), ERROR_SUCCESS);
  // A leaf goes with RegDeleteKey.
  RegCloseKey(Create(printers, u"Leaf"));
  EXPECT_EQ(RegDeleteKeyW(printers, u"LEAF"), ERROR_SUCCESS);
  for (HKEY k : {printers, data, again}) RegCloseKey(k);
}

TEST_F(Registry, PersistsAcrossRootSwitch) {
  // A copy of the fixture's root, kept so that the test can switch back to it later.
  auto first = root_;
  HKEY key = Create(HKEY_CURRENT_USER, u"Control Panel\\International");
  ASSERT_EQ(Set(key, u"sDecimal", REG_SZ, Utf16(u",")), ERROR_SUCCESS);

  auto second = first.string() + "-other";
  tova::machine::SetRoot(second);
  HKEY missing;
  // The new root starts without the key, so nothing carries over from the first one.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  DWORD size = 0;
  // Switching the root invalidates handles opened under the old one, so callers have to open their
  // keys again.
  EXPECT_EQ(RegQueryValueExW(key, u"sDecimal", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

  tova::machine::SetRoot(first);
  HKEY reopened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, KEY_READ, &reopened), ERROR_SUCCESS);
  // The value was written before the switch and is read through a new handle, so it must have been
  // kept with the first root.
  EXPECT_EQ(Query(reopened, u"sDecimal"), Utf16(u","));
  RegCloseKey(reopened);
  RegCloseKey(key);
  // This directory was named by the test itself, so it is removed here, after the store has moved
  // back to the first root.
  std::filesystem::remove_all(second);
}

TEST_F(Registry, AnsiFormsConvertThroughCodePage1252) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zerak\\TOVM2\\APPFLAG", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Split in two because a hex escape takes every hex digit that follows: "\xDFe" would be read as
  // one number too large for a char. The text is 7 characters and a terminator, 8 bytes.
  const char text[] =
      "Gr\xF6\xDF"
      "e \x80";  // "Größe €" in 1252
  ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  DWORD number = 0x11223344;
  // Numbers pass through the ANSI call unconverted; the wide query further down finds the same
  // four bytes, lowest first.
  ASSERT_EQ(RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), ERROR_SUCCESS);

  EXPECT_EQ(Query(key, u"Name"), Utf16(u"Gr\u00f6\u00dfe \u20ac"));
  DWORD size = 0, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  // The size is that of the converted text, 8 bytes, although the value is held as 16 bytes of
  // UTF-16.
  EXPECT_EQ(size, sizeof text);
  char back[sizeof text];
  // One byte short, so that the terminator alone no longer fits.
  size = sizeof back - 1;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_MORE_DATA);
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
  EXPECT_EQ(Query(key, u"Number"), (Bytes{0x44, 0x33, 0x22, 0x11}));

  HKEY opened;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZERAK\\tovm2\\appflag", 0, KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  RegCloseKey(key);
}

// Four threads race to create the common parent, and each then opens and closes its own subkey 25
// times. A lost update would show as fewer than 4 subkeys or, for T3, fewer than 25 values.
TEST_F(Registry, ThreadsShareTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      auto path = u"SOFTWARE\\Threads\\T" + tova::ToUtf16(std::to_string(t));
      for (int i = 0; i < 25; ++i) {
        HKEY key = Create(HKEY_LOCAL_MACHINE, path.c_str());
        auto name = u"v" + tova::ToUtf16(std::to_string(i));
        EXPECT_EQ(Set(key, name.c_str(), REG_DWORD, {BYTE(i), 0, 0, 0}), ERROR_SUCCESS);
        EXPECT_EQ(Query(key, name.c_str()), (Bytes{BYTE(i), 0, 0, 0}));
        RegCloseKey(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads");
  EXPECT_EQ(SubKeys(key).size(), 4u);
  HKEY one = Create(key, u"T3");
  EXPECT_EQ(Values(one).size(), 25u);
  RegCloseKey(one);
  RegCloseKey(key);
}

// The other half of CrossProcessWritersMeet: runs only when started by it.
TEST(RegistryChild, WritesValues) {
  // In an ordinary run the variable is unset and the test is skipped. It does not use the fixture,
  // so the parent hands over the root to work in through the environment.
  if (!std::getenv("TOVA_REGISTRY_CHILD")) GTEST_SKIP();
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
  for (int i = 0; i < 40; ++i) {
    auto name = u"child" + tova::ToUtf16(std::to_string(i));
    ASSERT_EQ(Set(key, name.c_str(), REG_DWORD, {BYTE(i), 0, 0, 0}), ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

TEST_F(Registry, CrossProcessWritersMeet) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
  std::string machine = "TOVA_MACHINE=" + root_.string();
  std::vector<char*> env;
  // Any earlier TOVA_MACHINE entry is dropped, since with two entries of one name the first could
  // win. The 13 is the length of the prefix with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
  // The array holds bare pointers into these strings, so they must stay alive and unchanged until
  // the spawn has returned.
  env.push_back(machine.data());
  std::string child = "TOVA_REGISTRY_CHILD=1";
  env.push_back(child.data());
  env.push_back(nullptr);
  // Limits the child to the one test; otherwise it would run the whole suite, this test included.
  std::string filter = "--gtest_filter=RegistryChild.WritesValues";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  // Written without waiting for the child, so that both processes can be writing to the same key
  // at once. The name prefixes differ, so neither overwrites the other.
  for (int i = 0; i < 40; ++i) {
    auto name = u"parent" + tova::ToUtf16(std::to_string(i));
    ASSERT_EQ(Set(key, name.c_str(), REG_DWORD, {BYTE(i), 0, 0, 0}), ERROR_SUCCESS);
  }
  int status = 0;
  // The child has to finish before the values are counted. A child that skipped its test would
  // also exit with 0, and the count of 40 + 40 below catches that.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Values(key).size(), 80u);
  // Read through the handle opened before the child started, so an open handle must see what
  // another process writes.
  EXPECT_EQ(Query(key, u"child39"), (Bytes{39, 0, 0, 0}));
  RegCloseKey(key);
}

}  // namespace
