// The registry's SQLite store: keys and values of both hives in one database file of the machine
// root. One connection per process, used under one lock (WithStore); other processes meet it
// through SQLite's own file locking (WAL journal, busy wait of kBusyTimeoutMs).
//
// Reads are remembered between calls (key lookups, values, read-only marks) for as long as no write
// has been made to the database by any process: every writer counts its writes, before it starts
// and after it ends, in two counters of a small shared file beside the database (kChangesFile),
// and a call finding them unequal (a write under way, or a writer that died during one) or moved
// since the reads were remembered forgets them. Writes made outside a store do not exist: only
// stores write the database.
//
// Durability: the log is copied into the database file every kCheckpointEvery writes, by
// RegFlushKey, and when the store closes (CloseRoot, SetRoot, process end), so a database file
// whose process has closed it holds everything without its log.
//
// A fresh root is one with neither the database file nor its log: the database is made in a
// file of its own and linked into place whole. Anything else that is not a complete registry
// database (no SQLite file, damaged pages, an empty file, missing tables or hives, a log without
// its database) is damage and fails every call with ERROR_REGISTRY_CORRUPT; it is never replaced
// by an empty registry.
//
// The log is checked (log_check.h) whenever no store of any process has the database open, before
// SQLite reads it afresh and would silently drop what follows damage: every open store holds the
// changes file shared (flock), the opening store takes it exclusively when it can. A damaged log
// (its header, its frames, one that is not the database's own, one missing that held data) is
// renamed aside with its index, never deleted; the call that found it fails with
// ERROR_REGISTRY_CORRUPT and says so (Damage), and the next one goes on from the database and the
// log's committed frames before the damage, which is what SQLite would have read.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tova/platform/registry_access.h"
#include "win/base.h"

namespace tova::registry {

using KeyId = std::int64_t;
using KeyPath = std::vector<std::u16string>;

inline constexpr std::size_t kMaxDepth = 512;

// Splits "A\B\C" into its names (empty ones skipped). ERROR_BAD_PATHNAME for a leading "\",
// ERROR_INVALID_PARAMETER for a name longer than 255 characters or a path deeper than 512.
LONG SplitPath(std::u16string_view path, KeyPath* out);

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyChars = 0;
  DWORD values = 0;
  DWORD maxValueNameChars = 0;
  DWORD maxValueBytes = 0;
  ULONGLONG written = 0;  // FILETIME units
};

inline constexpr int kBusyTimeoutMs = 10000;
inline constexpr const char* kChangesFile = "registry.changes";
// Remembered reads beyond this many are all forgotten.
inline constexpr std::size_t kMaxRemembered = 4096;
inline constexpr unsigned kCheckpointEvery = 32;

class Store {
 public:
  // Opens the registry database `file`, making it when the root is fresh. ERROR_REGISTRY_CORRUPT
  // when the file or its log is damaged (*damage says how, naming the files; a damaged log is
  // kept aside first, see KeepLogAside), ERROR_BADDB when it cannot be opened or made.
  static LONG Open(const std::filesystem::path& file, unsigned generation, std::unique_ptr<Store>* out,
                   std::string* damage);
  // Opens the in-memory database `name` of this process (SQLite's memdb), made with the fresh
  // registry's tables when `fresh`. Nothing is written to any file and no other process sees it;
  // the write counters are the store's own. ERROR_BADDB when it cannot be opened or made.
  static LONG OpenInMemory(const std::string& name, bool fresh, unsigned generation, std::unique_ptr<Store>* out);
  // Closes (see Close).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Copies the log into the database file (waiting for other processes up to the busy time-out)
  // and closes the connection; SQLite, closing the last connection to the database, then removes
  // the log and its index. A store that met damage writes nothing: no copy, SQLite's copy and
  // removal at close turned off, so the database and its log stay as they were found.
  void Close();
  unsigned generation() const { return generation_; }
  // The process that opened the store (a child made by fork must not use or close it).
  pid_t owner() const { return owner_; }
  // Whether a statement met a damaged database since the store was opened.
  bool corrupt() const { return corrupt_; }
  // The damage met, in words naming the database file.
  const std::string& damage() const { return damage_; }
  // The key behind predefined handle 0x80000000 + index (classes root, current user, local
  // machine, users).
  KeyId Predefined(unsigned index) const { return predefined_[index]; }

  LONG Exists(KeyId key);
  LONG Find(KeyId from, const KeyPath& path, KeyId* out);
  // Creates what is missing; `mayCreateChild` is asked about the parent of the first key
  // that has to be created (access rights and read-only marks).
  LONG Create(KeyId from, const KeyPath& path, const std::function<LONG(KeyId)>& mayCreateChild, KeyId* out,
              bool* created);
  // Whether the key or one above it is marked read-only for users.
  bool ReadOnly(KeyId key);
  // Whether a key below it is marked.
  bool AnyReadOnlyBelow(KeyId key);
  LONG SetReadOnly(KeyId key, bool readOnly);

  LONG GetValue(KeyId key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data);
  LONG SetValue(KeyId key, std::u16string_view name, DWORD type, std::span<const BYTE> data);
  LONG DeleteValue(KeyId key, std::u16string_view name);
  LONG EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data);
  LONG EnumKey(KeyId key, DWORD index, std::u16string* name, ULONGLONG* written);
  LONG Info(KeyId key, KeyInfo* info);
  // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
  LONG DeleteKey(KeyId key);
  // Deletes everything below `key`, and `key` itself when `withKey`.
  LONG DeleteTree(KeyId key, bool withKey);
  // Copies the whole log into the database file; a copy cut short by other processes (busy) is
  // no failure, the data are committed either way.
  LONG Checkpoint();

  // Looks at the write counters before a call's work: the remembered reads are kept only when no
  // write is under way and none was made since they were read.
  void Refresh();

 private:
  class Statement;
  class Transaction;
  class Writing;
  // A read's outcome kept for later calls: its result, and the key or the value it found.
  struct Remembered {
    LONG result = ERROR_SUCCESS;
    KeyId id = 0;
    DWORD type = 0;
    std::vector<BYTE> data;
    std::u16string name;  // an enumerated value's
  };
  // The remembered outcome of read `kind` of `key` (and `fold`), or null; Remember stores one
  // while reads may be remembered.
  const Remembered* Recall(char kind, KeyId key, std::string_view fold);
  void Remember(char kind, KeyId key, std::string_view fold, Remembered r);
  static std::string RecallKey(char kind, KeyId key, std::string_view fold);
  // Maps the write counters of the database `file` (made when missing); without them nothing is
  // remembered.
  void AttachChanges(const std::filesystem::path& file);
  // A write starts (counted, everything remembered forgotten, nothing remembered until the next
  // call) and ends (counted).
  void WriteBegins();
  void WriteEnds();
  Store(sqlite3* db, unsigned generation);
  // Builds a complete fresh database beside `file` and links it in (unless another process was
  // first, whose database is then used).
  static LONG Make(const std::filesystem::path& file, unsigned generation);
  // Checks (existing) or writes (`fresh`) the tables and finds or makes the predefined keys.
  LONG Initialise(bool fresh);
  LONG Verify();
  // Notes a result code of SQLite: damage marks the store corrupt.
  int Note(int rc);
  // Describes the damage met first.
  void Damaged(std::string what);
  // Counts a committed write; every kCheckpointEvery-th copies the log without waiting.
  void Committed();
  sqlite3_stmt* Prepare(const char* sql);
  bool Execute(const char* sql);
  // One statement of `sql`, prepared once (transaction control at every write).
  bool Run(const char* sql);
  LONG FindChild(KeyId parent, std::u16string_view name, KeyId* out);
  LONG InsertChild(KeyId parent, std::u16string_view name, KeyId* out);
  LONG Touch(KeyId key);
  LONG ParentOf(KeyId key, KeyId* parent);
  // The result of a lookup whose step (`step`) found no row: ERROR_CANTREAD when the step failed,
  // the key's own error when it is gone, else `missing`.
  LONG NoRow(int step, KeyId key, LONG missing);

  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  // The changes file, held shared (flock) while the store is open; -1 when it cannot be opened.
  int users_ = -1;
  std::string damage_;
  unsigned generation_;
  pid_t owner_;
  bool corrupt_ = false;
  unsigned writes_ = 0;
  KeyId predefined_[4] = {};
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  // The shared counters (writes begun, writes ended), or null; an in-memory store's are its own.
  std::uint64_t* changes_ = nullptr;
  std::uint64_t ownChanges_[2] = {};
  std::unordered_map<std::string, Remembered> remembered_;
  std::uint64_t rememberedAt_ = 0;  // writes ended when the remembered reads were made
  bool remembering_ = false;
};

// Runs `work` with the process's store, opened (or re-opened after a root switch or CloseRoot)
// on the current machine root. The error of Store::Open when the database cannot be opened;
// ERROR_REGISTRY_CORRUPT whenever the work met a damaged database (the store is then closed, and
// the next call checks the file again). The store is closed by CloseRoot and at process end.
LONG WithStore(const std::function<LONG(Store&)>& work);

}  // namespace tova::registry
