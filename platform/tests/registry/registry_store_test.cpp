// The registry's database file: what survives a close, what a damaged file gives, and several
// processes sharing (and making) one machine root.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

Bytes ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

LONG SetNumber(HKEY key, const std::u16string& name, DWORD value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// The number stored as `name` below HKLM\`path`; the error as a negative number when it cannot be read.
long long ReadNumber(const char16_t* path, const std::u16string& name) {
  HKEY key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return -(long long)rc;
  DWORD value = 0, size = 4;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? (long long)value : -(long long)rc;
}

// The values of `key` in their order, with the numbers they hold (0 for what is no number).
std::vector<std::pair<std::u16string, DWORD>> NumbersOf(HKEY key) {
  std::vector<std::pair<std::u16string, DWORD>> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    DWORD chars = 64, type = 0, value = 0, size = 4;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
      break;
    out.emplace_back(std::u16string(name, chars), type == REG_DWORD ? value : 0);
  }
  return out;
}

DWORD CountOf(HKEY root, const char16_t* path, bool values) {
  HKEY key;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD subKeys = 0, count = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  return values ? count : subKeys;
}

// Writes `count` numbers "<tag>0".. into HKLM\SOFTWARE\Shared and into a key of its own
// (SOFTWARE\Own\<tag>), reading the shared key back as it goes.
void WriteShare(const std::string& tag, int count) {
  const auto who = tova::ToUtf16(tag);
  HKEY shared = nullptr, own = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &shared,
                            nullptr),
            ERROR_SUCCESS);
  auto ownPath = u"SOFTWARE\\Own\\" + who;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ownPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, nullptr),
            ERROR_SUCCESS);
  for (int i = 0; i < count; ++i) {
    auto name = who + tova::ToUtf16(std::to_string(i));
    ASSERT_EQ(SetNumber(shared, name, DWORD(i)), ERROR_SUCCESS);
    ASSERT_EQ(SetNumber(own, name, DWORD(i)), ERROR_SUCCESS);
    ASSERT_EQ(ReadNumber(u"SOFTWARE\\Shared", name), i);
    if (i % 10 == 9) {
      ASSERT_EQ(RegFlushKey(shared), ERROR_SUCCESS);
    }
  }
  RegCloseKey(own);
  RegCloseKey(shared);
}

// Started by the tests below as a separate process (the test program run again): waits for the
// go file, then writes its share into the machine root of TOVA_MACHINE and ends normally. With
// TOVA_STORE_FRESH it makes the root fresh first, as the demo and the test bed do, and checks that
// the root stays its own while it works.
TEST(RegistryStoreChild, WritesItsShare) {
  const char* tag = std::getenv("TOVA_STORE_CHILD");
  if (!tag) GTEST_SKIP();
  const char* go = std::getenv("TOVA_STORE_GO");
  for (int i = 0; go && !fs::exists(go) && i < 10000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool fresh = std::getenv("TOVA_STORE_FRESH") != nullptr;
  HKEY made = nullptr;
  if (fresh) {
    ASSERT_TRUE(tova::machine::ResetRoot(std::getenv("TOVA_MACHINE")));
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              &disposition),
              ERROR_SUCCESS);
    ASSERT_EQ(disposition, REG_CREATED_NEW_KEY);  // as adding a port that must not exist yet
    ASSERT_EQ(SetNumber(made, u"maker", DWORD(getpid())), ERROR_SUCCESS);
  }
  WriteShare(tag, std::atoi(std::getenv("TOVA_STORE_COUNT")));
  if (fresh) {
    EXPECT_EQ(ReadNumber(u"SOFTWARE\\Made", u"maker"), getpid());
    EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Own", false), 1u);
    RegCloseKey(made);
  }
}

// Started by the log tests below: writes TOVA_STORE_COUNT numbers "v0".. into HKLM\SOFTWARE\Log, each
// a transaction of its own, and ends without closing the registry, as a killed process does. With
// TOVA_STORE_BULK it first writes that many 100-byte values into HKLM\SOFTWARE\Bulk and copies the
// log into the database.
TEST(RegistryStoreChild, WritesAndDies) {
  if (!std::getenv("TOVA_STORE_CHILD")) GTEST_SKIP();
  if (const char* bulk = std::getenv("TOVA_STORE_BULK")) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bulk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    for (int i = 0; i < std::atoi(bulk); ++i)
      ASSERT_EQ(RegSetValueExW(key, tova::ToUtf16("b" + std::to_string(i)).c_str(), 0, REG_BINARY,
                               Bytes(100, BYTE(i)).data(), 100),
                ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Log", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  for (int i = 0; i < std::atoi(std::getenv("TOVA_STORE_COUNT")); ++i)
    ASSERT_EQ(SetNumber(key, tova::ToUtf16("v" + std::to_string(i)), DWORD(i)), ERROR_SUCCESS);
  std::fflush(stdout);
  std::_Exit(0);
}

// Started by SeesWritesOfOtherProcesses below: changes, in the machine root of TOVA_MACHINE, what
// the parent has read (SOFTWARE\Seen and the keys and values below it).
TEST(RegistryStoreChild, ChangesWhatTheParentRead) {
  if (!std::getenv("TOVA_STORE_CHILD")) GTEST_SKIP();
  HKEY seen = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen", 0, KEY_ALL_ACCESS, &seen), ERROR_SUCCESS);
  EXPECT_EQ(SetNumber(seen, u"n", 2), ERROR_SUCCESS);
  EXPECT_EQ(SetNumber(seen, u"late", 5), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(seen, u"gone"), ERROR_SUCCESS);
  HKEY made = nullptr;
  EXPECT_EQ(RegCreateKeyExW(seen, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr), ERROR_SUCCESS);
  RegCloseKey(made);
  EXPECT_EQ(RegDeleteKeyW(seen, u"Old"), ERROR_SUCCESS);
  RegCloseKey(seen);
}

// Started by KeptInMemoryNoFileIsWritten below: keeps the registry in memory, in the machine root of
// TOVA_MACHINE and in a second root inside it.
TEST(RegistryStoreChild, KeepsItsRegistryInMemory) {
  if (!std::getenv("TOVA_STORE_CHILD")) GTEST_SKIP();
  tova::registry::KeepInMemory();
  const fs::path first = tova::machine::Root(), second = first / "second";
  HKEY kept = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &kept, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(SetNumber(kept, u"a", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetNumber(kept, u"b", 2), ERROR_SUCCESS);
  RegCloseKey(kept);
  tova::machine::CloseRoot();  // the store closes, the registry stays
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Kept", u"b"), 2);
  tova::machine::SetRoot(second);  // a root of its own: a fresh registry
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Kept", u"a"), -LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ReadNumber(u"SOFTWARE", u"none"), -LONG(ERROR_FILE_NOT_FOUND));
  tova::machine::SetRoot(first);
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Kept", u"a"), 1);
  EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept", true), 2u);
  for (const fs::path& root : {first, second})
    for (auto& entry : fs::directory_iterator(root))
      EXPECT_NE(entry.path().filename().string().rfind("registry", 0), 0u) << entry.path();
}

// Child processes that write into `root` once `go` exists.
class Children {
 public:
  Children(const fs::path& root, const fs::path& go, int count, bool fresh = false,
           const std::vector<std::string>& extra = {})
      : go_(go) {
    std::vector<std::string> base;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_", 5) != 0) base.emplace_back(*e);
    base.push_back("TOVA_MACHINE=" + root.string());
    base.push_back("TOVA_STORE_GO=" + go.string());
    base.push_back("TOVA_STORE_COUNT=" + std::to_string(count));
    if (fresh) base.push_back("TOVA_STORE_FRESH=1");
    base.insert(base.end(), extra.begin(), extra.end());
    if (const char* bin = std::getenv("TOVA_BIN")) base.push_back(std::string("TOVA_BIN=") + bin);
    base_ = std::move(base);
  }
  ~Children() {
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

  void Start(const std::string& tag, const char* test = "RegistryStoreChild.WritesItsShare") {
    std::vector<std::string> env = base_;
    env.push_back("TOVA_STORE_CHILD=" + tag);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    pids_.push_back(pid);
  }
  void Go() { WriteAll(go_, {}); }
  // Whether every child ended with success.
  bool AllSucceeded() {
    bool ok = true;
    for (pid_t pid : pids_) {
      int status = 0;
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    pids_.clear();
    return ok;
  }

 private:
  fs::path go_;
  std::vector<std::string> base_;
  std::vector<pid_t> pids_;
};

class RegistryStore : public tova::test::MachineRootTest {
 protected:
  fs::path Db() const { return root_ / "registry.db"; }
  // A root holding only a copy of this root's database file, without its log.
  fs::path CopyWithoutLog(const char* name) {
    fs::path copy = root_ / name;
    fs::create_directories(copy);
    fs::copy_file(Db(), copy / "registry.db");
    return copy;
  }
};

// After the store is closed, the database file alone holds every write: the log may be lost.
TEST_F(RegistryStore, ClosedDatabaseKeepsDataWithoutItsLog) {
  // Closed at process end: a child process writes and ends.
  {
    Children children(root_, root_ / "go", 5);
    children.Start("child");
    children.Go();
    ASSERT_TRUE(children.AllSucceeded());
  }
  tova::machine::SetRoot(CopyWithoutLog("after-exit"));
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Own\\child", u"child4"), 4);

  // Closed by CloseRoot, and by switching to another root.
  const struct {
    const char* name;
    void (*close)(const fs::path& elsewhere);
  } closes[] = {
      {"close-root", [](const fs::path&) { tova::machine::CloseRoot(); }},
      {"switch-root", [](const fs::path& elsewhere) { tova::machine::SetRoot(elsewhere); }},
  };
  for (auto& c : closes) {
    tova::machine::SetRoot(root_);
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Closed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    auto name = tova::ToUtf16(c.name);
    ASSERT_EQ(SetNumber(key, name, 7), ERROR_SUCCESS);
    RegCloseKey(key);
    c.close(root_ / "elsewhere");
    auto copy = CopyWithoutLog(c.name);
    tova::machine::SetRoot(copy);
    EXPECT_EQ(ReadNumber(u"SOFTWARE\\Closed", name), 7) << c.name;
  }
}

// A valid SQLite database of one empty page, without the registry's tables.
Bytes EmptySqliteDatabase() {
  Bytes db(4096, 0);
  const char magic[] = "SQLite format 3";
  std::memcpy(db.data(), magic, sizeof magic);
  db[16] = 0x10;        // page size 4096
  db[18] = db[19] = 1;  // rollback journal
  db[21] = 64, db[22] = 32, db[23] = 32;
  db[27] = 1;      // change counter
  db[31] = 1;      // pages
  db[47] = 4;      // schema format
  db[59] = 1;      // UTF-8
  db[95] = 1;      // version-valid-for
  db[100] = 0x0D;  // page 1: empty table leaf
  db[105] = 0x10;  // cell content starts at 4096
  return db;
}

// A damaged database fails every call with ERROR_REGISTRY_CORRUPT and is left as it was; it never
// reads as an empty registry.
TEST_F(RegistryStore, DamagedDatabaseIsAnError) {
  // A real registry with data on several pages, to damage below.
  {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Printers", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(RegSetValueExW(key, tova::ToUtf16("v" + std::to_string(i)).c_str(), 0, REG_BINARY,
                               Bytes(100, BYTE(i)).data(), 100),
                ERROR_SUCCESS);
    RegCloseKey(key);
    tova::machine::CloseRoot();
  }
  Bytes damagedPages = ReadAll(Db());
  ASSERT_GT(damagedPages.size(), 4u * 4096);
  for (std::size_t i = 4096; i < damagedPages.size(); ++i) damagedPages[i] = BYTE(i * 37 + 11);

  const struct {
    const char* what;
    const char* file;  // written into the root
    Bytes bytes;
  } cases[] = {
      {"not a database", "registry.db", Bytes(8192, 0x5A)},
      {"empty file", "registry.db", {}},
      {"database without the tables", "registry.db", EmptySqliteDatabase()},
      {"damaged pages", "registry.db", damagedPages},
      {"log without its database", "registry.db-wal", Bytes(32, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = root_ / "damaged";
    fs::remove_all(root);
    fs::create_directories(root);
    WriteAll(root / c.file, c.bytes);
    tova::machine::SetRoot(root);

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Printers", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_REGISTRY_CORRUPT);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"x", nullptr, nullptr, nullptr, &size), ERROR_REGISTRY_CORRUPT);
    // The spooler reports the damage too, not "no printers".
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT);
    tova::machine::CloseRoot();
    EXPECT_EQ(ReadAll(root / c.file), c.bytes);
    EXPECT_FALSE(std::string_view(c.file) == "registry.db-wal" && fs::exists(root / "registry.db"));
  }
}

// ---- The log --------------------------------------------------------------------------------------

constexpr int kLogged = 20;                // numbers a killed writer leaves in the log
constexpr std::size_t kLogHeader = 32;     // the log's header, then its frames
constexpr std::size_t kFrame = 24 + 4096;  // frame header and one page

fs::path LogOf(const fs::path& root) { return root / "registry.db-wal"; }
fs::path IndexOf(const fs::path& root) { return root / "registry.db-shm"; }

// A root `name` whose registry a process wrote kLogged numbers into and then died: the numbers are
// in the log only.
fs::path KilledWriterRoot(const fs::path& base, const std::string& name, const std::vector<std::string>& extra = {}) {
  const fs::path root = base / name;
  Children children(root, base / ("go-" + name), kLogged, false, extra);
  children.Start("writer", "RegistryStoreChild.WritesAndDies");
  children.Go();
  EXPECT_TRUE(children.AllSucceeded());
  return root;
}

// How many of "v0".."v<kLogged-1>" can be read; -1 when the readable ones are not the first ones.
int ReadableNumbers() {
  int readable = 0;
  bool gap = false;
  for (int i = 0; i < kLogged; ++i) {
    const bool there = ReadNumber(u"SOFTWARE\\Log", tova::ToUtf16("v" + std::to_string(i))) == i;
    if (there && gap) return -1;
    gap = gap || !there;
    readable += there ? 1 : 0;
  }
  return readable;
}

// Files of the root whose name holds "damaged".
std::vector<std::string> KeptFiles(const fs::path& root) {
  std::vector<std::string> kept;
  for (auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().find("damaged") != std::string::npos)
      kept.push_back(entry.path().filename().string());
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A damaged log is found before SQLite reads past the damage: the call fails with
// ERROR_REGISTRY_CORRUPT and names the log and the damage, the log and its index are kept aside as
// they were, and the registry goes on with what SQLite would have read (the committed frames
// before the damage), without finding the same damage again.
TEST_F(RegistryStore, DamagedLogIsKeptAsideAndReported) {
  tova::machine::CloseRoot();
  const fs::path foreign = KilledWriterRoot(root_, "foreign");
  const struct {
    const char* what;
    void (*damage)(const fs::path& root, const fs::path& foreign);
    const char* says;
    bool dataLost;  // numbers of the log are lost (else none of them was ever in the database)
  } cases[] = {
      {"cut in half",
       [](const fs::path& r, const fs::path&) { fs::resize_file(LogOf(r), fs::file_size(LogOf(r)) / 2); }, "cut short",
       true},
      {"overwritten in the middle",
       [](const fs::path& r, const fs::path&) {
         Bytes log = ReadAll(LogOf(r));
         const std::size_t frames = (log.size() - kLogHeader) / kFrame;
         std::fill_n(log.begin() + std::ptrdiff_t(kLogHeader + frames / 2 * kFrame + 500), 300, BYTE(0xA5));
         WriteAll(LogOf(r), log);
       },
       "cannot be read", true},
      {"overwritten in the middle, without its index",
       [](const fs::path& r, const fs::path&) {
         fs::remove(IndexOf(r));
         Bytes log = ReadAll(LogOf(r));
         const std::size_t frames = (log.size() - kLogHeader) / kFrame;
         std::fill_n(log.begin() + std::ptrdiff_t(kLogHeader + frames / 2 * kFrame + 500), 300, BYTE(0xA5));
         WriteAll(LogOf(r), log);
       },
       "committed frames follow it", true},
      {"garbage",
       [](const fs::path& r, const fs::path&) {
         Bytes garbage(100 * 1024);
         for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = BYTE((i * 2654435761u) >> 13);
         WriteAll(LogOf(r), garbage);
       },
       "no SQLite log", false},
      {"header cut short", [](const fs::path& r, const fs::path&) { fs::resize_file(LogOf(r), 20); }, "cut short",
       false},
      {"another root's log",
       [](const fs::path& r, const fs::path& f) {
         fs::copy_file(LogOf(f), LogOf(r), fs::copy_options::overwrite_existing);
       },
       "does not belong", false},
      {"a log of other pages",
       [](const fs::path& r, const fs::path&) {
         // Its header says pages of 8192 bytes, with the header's checksum made anew (words in
         // little-endian order, as its magic number says).
         Bytes log = ReadAll(LogOf(r));
         ASSERT_EQ(log[3], 0x82);
         log[8] = 0, log[9] = 0, log[10] = 0x20, log[11] = 0;
         std::uint32_t s0 = 0, s1 = 0;
         for (int i = 0; i < 24; i += 8) {
           s0 += tova::LoadLe32(&log[std::size_t(i)]) + s1;
           s1 += tova::LoadLe32(&log[std::size_t(i) + 4]) + s0;
         }
         tova::StoreBe32(&log[24], s0);
         tova::StoreBe32(&log[28], s1);
         WriteAll(LogOf(r), log);
       },
       "its pages are 8192 bytes, the database's 4096", false},
      {"missing, while its index counts frames", [](const fs::path& r, const fs::path&) { fs::remove(LogOf(r)); },
       "missing", false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = KilledWriterRoot(root_, "killed-" + std::to_string(n++));
    ASSERT_TRUE(fs::exists(LogOf(root)) && fs::exists(IndexOf(root)));
    c.damage(root, foreign);
    const bool logged = fs::exists(LogOf(root)), indexed = fs::exists(IndexOf(root));
    const Bytes damagedLog = logged ? ReadAll(LogOf(root)) : Bytes{};
    const Bytes index = indexed ? ReadAll(IndexOf(root)) : Bytes{};

    tova::machine::SetRoot(root);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
    const std::string said = tova::registry::Damage();
    EXPECT_NE(said.find(LogOf(root).string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (logged) {
      EXPECT_NE(said.find((root / "registry.db-wal.damaged").string()), std::string::npos) << said;
      EXPECT_EQ(ReadAll(root / "registry.db-wal.damaged"), damagedLog);
    }
    if (indexed) {
      EXPECT_EQ(ReadAll(root / "registry.db-shm.damaged"), index);
    }

    // The next calls, in this process and in the next, go on and find no damage again.
    const int readable = ReadableNumbers();
    if (c.dataLost) {
      EXPECT_GT(readable, 0);
      EXPECT_LT(readable, kLogged);
    } else {
      EXPECT_EQ(readable, 0);
    }
    tova::machine::CloseRoot();
    EXPECT_EQ(ReadableNumbers(), readable);
    HKEY made = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(made);
    tova::machine::CloseRoot();
    std::vector<std::string> kept = {"registry.db-shm.damaged", "registry.db-wal.damaged"};
    if (!logged) kept = {"registry.db-shm.damaged"};
    if (!indexed) kept = {"registry.db-wal.damaged"};
    EXPECT_EQ(KeptFiles(root), kept);
  }
}

// What a writer killed in the middle of a transaction leaves in the log is no damage: every
// committed number is read and nothing is kept aside.
TEST_F(RegistryStore, LogOfAKilledWriterIsNoDamage) {
  tova::machine::CloseRoot();
  // A frame of the log's current run (its header's salts) whose page was not written: a frame
  // header and part of a page at the end, or a whole frame whose checksum fails.
  auto tornFrame = [](const fs::path& r, std::size_t bytes) {
    Bytes log = ReadAll(LogOf(r));
    Bytes frame(bytes, 0x3C);
    std::fill_n(frame.begin(), 24, 0);
    frame[3] = 2;  // page 2
    frame[7] = 9;  // a commit, of a database of 9 pages
    std::copy_n(log.begin() + 16, 8, frame.begin() + 8);
    log.insert(log.end(), frame.begin(), frame.end());
    WriteAll(LogOf(r), log);
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"as it was left", [](const fs::path&) {}},
      {"a frame cut short at its end", [&](const fs::path& r) { tornFrame(r, 24 + 1000); }},
      {"a last frame that fails its checksum", [&](const fs::path& r) { tornFrame(r, kFrame); }},
      {"a last frame that fails its checksum, without its index",
       [&](const fs::path& r) {
         fs::remove(IndexOf(r));
         tornFrame(r, kFrame);
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = KilledWriterRoot(root_, "killed-" + std::to_string(n++));
    c.change(root);
    tova::machine::SetRoot(root);
    EXPECT_EQ(ReadableNumbers(), kLogged);
    tova::machine::CloseRoot();
    EXPECT_TRUE(KeptFiles(root).empty());
  }
}

// A damaged database is closed as it was found: neither the database file nor its log is written,
// and the log stays.
TEST_F(RegistryStore, DamagedDatabaseAndItsLogAreLeftAsFound) {
  tova::machine::CloseRoot();
  const fs::path root = KilledWriterRoot(root_, "killed", {"TOVA_STORE_BULK=200"});
  Bytes db = ReadAll(root / "registry.db");
  ASSERT_GT(db.size(), 8u * 4096);
  for (std::size_t i = 4096; i < db.size(); ++i) db[i] = BYTE(i * 37 + 11);
  WriteAll(root / "registry.db", db);
  const Bytes log = ReadAll(LogOf(root));
  ASSERT_FALSE(log.empty());

  tova::machine::SetRoot(root);
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Log", u"v0"), -LONG(ERROR_REGISTRY_CORRUPT));
  EXPECT_NE(tova::registry::Damage().find((root / "registry.db").string()), std::string::npos)
      << tova::registry::Damage();
  tova::machine::CloseRoot();
  EXPECT_EQ(ReadAll(root / "registry.db"), db);
  EXPECT_EQ(ReadAll(LogOf(root)), log);
  EXPECT_TRUE(KeptFiles(root).empty());
}

// Several processes write into one root at once, each closing it at its end while the others
// still write; nothing is lost and no call fails for being busy.
TEST_F(RegistryStore, ProcessesShareOneRoot) {
  ASSERT_EQ(ReadNumber(u"SOFTWARE", u"none"), -LONG(ERROR_FILE_NOT_FOUND));  // the root's registry exists
  constexpr int kChildren = 4, kCount = 60;
  Children children(root_, root_ / "go", kCount);
  for (int i = 0; i < kChildren; ++i) children.Start("c" + std::to_string(i));
  children.Go();
  WriteShare("parent", kCount);
  ASSERT_TRUE(children.AllSucceeded());

  EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", true), DWORD((kChildren + 1) * kCount));
  EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Own", false), DWORD(kChildren + 1));
  EXPECT_EQ(ReadNumber(u"SOFTWARE\\Own\\c3", u"c3" + tova::ToUtf16(std::to_string(kCount - 1))), kCount - 1);
}

// What this process has read, another process changes: every read after that change sees it
// (values changed, made and deleted, keys made and deleted, a handle to a deleted key).
TEST_F(RegistryStore, SeesWritesOfOtherProcesses) {
  HKEY seen = nullptr, old = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &seen, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(seen, u"Old", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &old, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SetNumber(seen, u"n", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetNumber(seen, u"gone", 3), ERROR_SUCCESS);
  ASSERT_EQ(SetNumber(old, u"x", 4), ERROR_SUCCESS);
  const struct {
    const char16_t* path;
    const char16_t* name;
    long long before, after;
  } reads[] = {
      {u"SOFTWARE\\Seen", u"n", 1, 2},
      {u"SOFTWARE\\Seen", u"late", -LONG(ERROR_FILE_NOT_FOUND), 5},
      {u"SOFTWARE\\Seen", u"gone", 3, -LONG(ERROR_FILE_NOT_FOUND)},
      {u"SOFTWARE\\Seen\\New", u"x", -LONG(ERROR_FILE_NOT_FOUND), -LONG(ERROR_FILE_NOT_FOUND)},
      {u"SOFTWARE\\Seen\\Old", u"x", 4, -LONG(ERROR_FILE_NOT_FOUND)},
  };
  using Listed = std::vector<std::pair<std::u16string, DWORD>>;
  const Listed listedBefore = {{u"n", 1}, {u"gone", 3}}, listedAfter = {{u"n", 2}, {u"late", 5}};
  for (int round = 0; round < 2; ++round) {  // read twice, so that the second read may be remembered
    for (auto& r : reads) EXPECT_EQ(ReadNumber(r.path, r.name), r.before) << tova::ToUtf8(r.path) << " " << round;
    EXPECT_EQ(NumbersOf(seen), listedBefore) << round;
  }
  HKEY fresh = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen\\New", 0, KEY_READ, &fresh), ERROR_FILE_NOT_FOUND);

  Children children(root_, root_ / "go", 0);
  children.Start("changer", "RegistryStoreChild.ChangesWhatTheParentRead");
  children.Go();
  ASSERT_TRUE(children.AllSucceeded());

  for (auto& r : reads) EXPECT_EQ(ReadNumber(r.path, r.name), r.after) << tova::ToUtf8(r.path);
  EXPECT_EQ(NumbersOf(seen), listedAfter);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Seen\\New", 0, KEY_READ, &fresh), ERROR_SUCCESS);
  RegCloseKey(fresh);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(old, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_KEY_DELETED);
  RegCloseKey(old);
  RegCloseKey(seen);
}

// A process that keeps its registry in memory finds in each root what it wrote there, across
// closes of the root and switches between roots, and writes no registry file into either.
TEST_F(RegistryStore, KeptInMemoryNoFileIsWritten) {
  Children children(root_ / "memory", root_ / "go", 0);
  children.Start("memory", "RegistryStoreChild.KeepsItsRegistryInMemory");
  children.Go();
  ASSERT_TRUE(children.AllSucceeded());
}

// Processes that make the same fresh root at once (its folder and registry) all succeed.
TEST_F(RegistryStore, ProcessesMakingOneRootAtOnceAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto root = root_ / ("new-" + std::to_string(round)) / "machine";
    constexpr int kChildren = 6;
    Children children(root, root_ / ("go-" + std::to_string(round)), 3);
    for (int i = 0; i < kChildren; ++i) children.Start("m" + std::to_string(i));
    children.Go();
    ASSERT_TRUE(children.AllSucceeded());
    tova::machine::SetRoot(root);
    EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", true), DWORD(kChildren * 3));
    EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Own", false), DWORD(kChildren));
    // Nothing of the making is left behind beside the database.
    for (auto& entry : fs::directory_iterator(root))
      EXPECT_EQ(entry.path().filename().string().find("registry.db.new"), std::string::npos) << entry.path();
  }
}

}  // namespace

namespace {

// Processes that make the same root fresh at once (emptying it, as the demo does) take turns:
// each works in a root of its own making, none empties it under another.
TEST_F(RegistryStore, ProcessesMakingOneRootFreshTakeTurns) {
  auto root = root_ / "fresh";
  constexpr int kChildren = 4;
  Children children(root, root_ / "go", 20, true);
  for (int i = 0; i < kChildren; ++i) children.Start("f" + std::to_string(i));
  children.Go();
  ASSERT_TRUE(children.AllSucceeded());
  tova::machine::SetRoot(root);
  EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Own", false), 1u);  // the last maker's root
  EXPECT_EQ(CountOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", true), 20u);
}

}  // namespace
