// The registry's SQLite store: keys and values of both hives in one database file of the machine
// root. One connection per process, used under one lock (WithStore); other processes meet it
// through SQLite's own file locking (WAL journal, busy wait).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win/base.h"

namespace tova::registry {

using KeyId = std::int64_t;
using KeyPath = std::vector<std::u16string>;

inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;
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

class Store {
 public:
  Store(const std::filesystem::path& file, unsigned generation);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return db_ != nullptr; }
  unsigned generation() const { return generation_; }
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
  LONG Checkpoint();

 private:
  class Statement;
  class Transaction;
  sqlite3_stmt* Prepare(const char* sql);
  bool Execute(const char* sql);
  LONG FindChild(KeyId parent, std::u16string_view name, KeyId* out);
  LONG InsertChild(KeyId parent, std::u16string_view name, KeyId* out);
  LONG Touch(KeyId key);
  LONG ParentOf(KeyId key, KeyId* parent);
  // The result of a lookup whose step (`step`) found no row: ERROR_CANTREAD when the step failed,
  // the key's own error when it is gone, else `missing`.
  LONG NoRow(int step, KeyId key, LONG missing);
  bool Initialise();

  sqlite3* db_ = nullptr;
  unsigned generation_;
  KeyId predefined_[4] = {};
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// Runs `work` with the process's store, opened (or re-opened after a root switch) on the
// current machine root. ERROR_BADDB when the database cannot be opened.
LONG WithStore(const std::function<LONG(Store&)>& work);

// Name comparison key: upper case of ASCII and Latin-1 letters, as UTF-8.
std::string Fold(std::u16string_view name);

}  // namespace tova::registry
