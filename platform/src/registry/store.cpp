// SQLite store of the registry.
//
// keys(id, parent, name, fold, readonly, written): one row per key; the two hive roots have
//   parent 0. `fold` is the case-folded name that lookups and the subkey order use.
// vals(key, name, fold, type, data): one row per value; rowid order is creation order, which
//   value enumeration follows (an overwrite keeps the row and so the position).
#include "registry/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "registry/log_check.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace tova::registry {
namespace {

// Keeps the registry as a tree of rows in SQLite. WithStore is the way in: under one mutex it
// opens the store of the current root when needed, calls Refresh, runs the caller's work and drops
// the store if damage showed up. Reads can be answered from a memory of earlier results, which two
// counters, shared between processes for a database file, declare valid or stale; writes are
// bracketed by those counters through Writing or Transaction. A database that already exists is
// verified before it is written to, and damage is described in words for Damage().
constexpr const char* kSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " readonly INTEGER NOT NULL DEFAULT 0,"
    " written INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));";

// Where the predefined keys live: hive root name, then the path below it.
struct PredefinedPlace {
  const char16_t* hive;
  const char16_t* path;
};
// The order is fixed by PredefinedIndex in registry.cpp, which turns 0x80000000 to 0x80000003 into
// 0 to 3. Initialise creates the paths and notes the resulting ids.
constexpr PredefinedPlace kPredefined[4] = {
    {u"HKEY_LOCAL_MACHINE", u"SOFTWARE\\Classes"},                      // HKEY_CLASSES_ROOT
    {u"HKEY_USERS", u"S-1-5-21-1004336348-1177238915-682003330-1000"},  // HKEY_CURRENT_USER
    {u"HKEY_LOCAL_MACHINE", u""},                                       // HKEY_LOCAL_MACHINE
    {u"HKEY_USERS", u""},                                               // HKEY_USERS
};

// This process's id, read again in a child made by fork: asking the system on every registry call
// costs more than the call's remembered read.
std::atomic<pid_t> g_pid{0};
void NoteForkedChild() { g_pid.store(getpid(), std::memory_order_relaxed); }
pid_t ThisProcess() {
  // Runs once, on first use. From then on the child handler refreshes the number after each fork.
  static const bool hooked = [] {
    g_pid.store(getpid(), std::memory_order_relaxed);
    return pthread_atfork(nullptr, nullptr, NoteForkedChild) == 0;
  }();
  // If the handler could not be registered, the remembered id would be wrong in a child, and the
  // child would take its parent's store for its own. Then the system is asked each time.
  return hooked ? g_pid.load(std::memory_order_relaxed) : getpid();
}

ULONGLONG NowFileTime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts steps of 100 ns from 1601, so microseconds are multiplied by 10 and the
  // distance from 1601 to 1970 is added. One second after the start of 1970 gives 10000000 +
  // 116444736000000000 = 116444736010000000.
  return ULONGLONG(since1970) * 10 + 116444736000000000ULL;
}

}  // namespace

// Stored names and looked-up names must both pass through here. The UNIQUE constraints on `fold`
// then make names that differ only in case the same key or value.
std::string Fold(std::u16string_view name) { return ToUtf8(Upper(name)); }

LONG SplitPath(std::u16string_view path, KeyPath* out) {
  out->clear();
  if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
  while (!path.empty()) {
    auto cut = path.find(u'\\');
    auto part = path.substr(0, cut);
    path = cut == std::u16string_view::npos ? std::u16string_view{} : path.substr(cut + 1);
    if (part.empty()) continue;
    // Limits the length of one name and the number of names in this path; the depth of the
    // starting key is not counted.
    if (part.size() > kMaxKeyNameChars || out->size() >= kMaxDepth) return ERROR_INVALID_PARAMETER;
    out->emplace_back(part);
  }
  return ERROR_SUCCESS;
}

// A cached prepared statement, reset when the object goes out of scope.
class Store::Statement {
 public:
  // If preparing fails, the statement is null: Bind then does nothing and Step returns
  // SQLITE_ERROR, so callers need to check only Step. Two live objects with the same SQL would
  // share one cached statement, so one must end before the next begins.
  Statement(Store& store, const char* sql) : store_(store), stmt_(store.Prepare(sql)) {}
  ~Statement() {
    if (stmt_) {
      // A SELECT that stopped at a row keeps its read open until it is reset, which would hold
      // back checkpoints. Clearing the bindings frees the copies of texts and blobs that the
      // cached statement would otherwise keep.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as ToUtf8(name) can
    // be passed in a chain of Bind calls.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, std::span<const BYTE> data) {
    // A null pointer would bind SQL NULL, which the NOT NULL data column refuses. An empty value
    // therefore points at this byte with length 0 and is stored as an empty blob.
    static const BYTE kEmpty = 0;
    if (stmt_)
      sqlite3_bind_blob(stmt_, index, data.empty() ? &kEmpty : data.data(), int(data.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Results pass through Note, so corruption met while stepping is recorded whatever the caller
  // makes of the code.
  int Step() { return stmt_ ? store_.Note(sqlite3_step(stmt_)) : SQLITE_ERROR; }
  // The column readers may be used only after Step has returned SQLITE_ROW; they do not check for
  // a null statement.
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::u16string Text(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text, so that the length is that of the UTF-8 form.
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? ToUtf16(std::string_view(p, std::size_t(n))) : std::u16string();
  }
  std::vector<BYTE> Blob(int column) {
    auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    // SQLite returns a null pointer for a blob of length 0, which becomes an empty vector.
    return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
  }

 private:
  Store& store_;
  sqlite3_stmt* stmt_;
};

// A write of the store, counted from before it starts until after it ends.
class Store::Writing {
 public:
  explicit Writing(Store& store) : store_(store) { store_.WriteBegins(); }
  // Runs on failure paths as well. Without it the two counts would stay unequal, and Refresh would
  // keep remembering switched off for all users of the file.
  ~Writing() { store_.WriteEnds(); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  Store& store_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Store::Transaction {
 public:
  // IMMEDIATE takes SQLite's write lock at the start, so what the transaction reads first, such as
  // whether a key exists, cannot be changed by another process before it writes.
  explicit Transaction(Store& store) : store_(store), writing_(store), open_(store.Run("BEGIN IMMEDIATE")) {}
  ~Transaction() {
    if (open_) store_.Run("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return open_; }
  // Takes the outcome of the last step, so callers can write tx.Commit(Touch(key)). On a failed
  // result, or a failed COMMIT, open_ stays true and the destructor rolls back.
  LONG Commit(LONG result) {
    if (result != ERROR_SUCCESS) return result;
    if (!store_.Run("COMMIT")) return ERROR_CANTWRITE;
    open_ = false;
    store_.Committed();
    return ERROR_SUCCESS;
  }

 private:
  Store& store_;
  // Must stay declared before open_: members are initialised in this order, so the write is
  // counted before BEGIN runs. It is destroyed after the destructor's body, so the end is counted
  // after COMMIT or ROLLBACK.
  Writing writing_;
  bool open_;
};

// Takes over the connection. The owner is noted so that a child made by fork can tell that this
// store is its parent's.
Store::Store(sqlite3* db, unsigned generation) : db_(db), generation_(generation), owner_(ThisProcess()) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Store::~Store() { Close(); }

void Store::Close() {
  // Can run twice: Make calls Close itself and the destructor calls it again, finding nothing left
  // to release.
  if (db_) {
    // sqlite3_close refuses to close a connection that still has statements, so they go first.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (corrupt_) {
      // SQLite's last connection would copy the log into the database and remove it at close.
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    } else {
      // Copies the log into the database file, so that the file holds the committed data.
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    }
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // An in-memory store points changes_ at its own array, which was never mapped.
  if (changes_ && changes_ != ownChanges_) munmap(changes_, 2 * sizeof(std::uint64_t));
  changes_ = nullptr;
  if (users_ >= 0) close(users_);  // after the connection: the database is at rest for the next check
  users_ = -1;
  remembered_.clear();
  remembering_ = false;
}

void Store::AttachChanges(const std::filesystem::path& file) {
  const auto path = file.parent_path() / kChangesFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Failing here is no error. changes_ stays null, Refresh returns early, and the store reads the
  // database each time.
  if (fd < 0) return;
  constexpr std::size_t kBytes = 2 * sizeof(std::uint64_t);
  struct stat st {};
  // Made by whichever process comes first; lengthening an existing file of full length changes nothing.
  void* map = MAP_FAILED;
  // The file holds two 64-bit counters, writes begun and writes ended. ftruncate fills new space
  // with zeros, so both start equal.
  if (fstat(fd, &st) == 0 && (st.st_size >= off_t(kBytes) || ftruncate(fd, off_t(kBytes)) == 0))
    map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor. Open's flock is not affected either, as it belongs to a
  // separate open of the same file.
  close(fd);
  if (map != MAP_FAILED) changes_ = static_cast<std::uint64_t*>(map);
}

void Store::WriteBegins() {
  // Remembering stays off until the next Refresh, so rows read inside a transaction are not kept;
  // the transaction might still be rolled back.
  remembered_.clear();
  remembering_ = false;
  if (changes_) std::atomic_ref<std::uint64_t>(changes_[0]).fetch_add(1, std::memory_order_seq_cst);
}

void Store::WriteEnds() {
  if (changes_) std::atomic_ref<std::uint64_t>(changes_[1]).fetch_add(1, std::memory_order_seq_cst);
}

void Store::Refresh() {
  if (!changes_) return;
  // The ended count must be read before the begun count. In the other order a write starting
  // between the two reads would go unseen, and the counts would look equal while it runs.
  const std::uint64_t ended = std::atomic_ref<std::uint64_t>(changes_[1]).load(std::memory_order_seq_cst);
  const std::uint64_t begun = std::atomic_ref<std::uint64_t>(changes_[0]).load(std::memory_order_seq_cst);
  // With rememberedAt_ 5, counts of 5 begun and 5 ended keep what is remembered. 6 and 5 mean a
  // write is running: forget, and read from the database. 6 and 6 mean one has finished: forget,
  // and start remembering again.
  if (begun != ended || ended != rememberedAt_) {
    remembered_.clear();
    rememberedAt_ = ended;
  }
  remembering_ = begun == ended;
}

std::string Store::RecallKey(char kind, KeyId key, std::string_view fold) {
  // Layout: the kind byte, the raw bytes of the key id, then the fold. The first two have a fixed
  // width, so different lookups cannot produce the same string. Kinds are E for existence, K for a
  // child by name, R for read-only, V for a value by name and N for a value by position.
  std::string k(1 + sizeof key + fold.size(), kind);
  std::memcpy(k.data() + 1, &key, sizeof key);
  if (!fold.empty()) std::memcpy(k.data() + 1 + sizeof key, fold.data(), fold.size());
  return k;
}

const Store::Remembered* Store::Recall(char kind, KeyId key, std::string_view fold) {
  // The returned pointer is valid only until the map changes, so callers copy from it before they
  // call Remember or start a write.
  if (!remembering_ || remembered_.empty()) return nullptr;
  auto it = remembered_.find(RecallKey(kind, key, fold));
  return it == remembered_.end() ? nullptr : &it->second;
}

void Store::Remember(char kind, KeyId key, std::string_view fold, Remembered r) {
  if (!remembering_) return;
  // A full memory is emptied as a whole; forgotten entries are simply read again.
  if (remembered_.size() >= kMaxRemembered) remembered_.clear();
  remembered_.insert_or_assign(RecallKey(kind, key, fold), std::move(r));
}

int Store::Note(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, gives 11,
  // SQLITE_CORRUPT. corrupt_ is never reset, and WithStore turns it into ERROR_REGISTRY_CORRUPT
  // once the work is done.
  int primary = rc & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    if (!corrupt_) Damaged(std::string("SQLite: ") + sqlite3_errmsg(db_));
    corrupt_ = true;
  }
  return rc;
}

void Store::Damaged(std::string what) {
  // Keeps the first description, as later errors may only follow from the first.
  if (damage_.empty()) damage_ = "the registry database " + file_.string() + " is damaged (" + what + ")";
}

void Store::Committed() {
  // A passive checkpoint does not wait for readers or writers. Its result can be ignored, since
  // whatever it leaves stays in the log for a later one.
  if (++writes_ % kCheckpointEvery == 0)
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

namespace {

// A name beside `path` that neither it nor `partner` (the index kept with a log) has taken yet:
// path.damaged, then path.damaged-2, ...
std::string FreeDamagedSuffix(const std::filesystem::path& path, const std::filesystem::path& partner) {
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string suffix = n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    auto a = path, b = partner;
    a += suffix;
    b += suffix;
    // ENOENT is required, because access can also fail for a name that exists but cannot be
    // reached. Both files get the same suffix, so a log and its index can be matched later.
    if (access(a.c_str(), F_OK) != 0 && errno == ENOENT && access(b.c_str(), F_OK) != 0 && errno == ENOENT)
      return suffix;
  }
  return {};
}

// Puts the first `bytes` bytes of `from` in place as `to` (through a file of its own beside it).
bool CopyStart(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t bytes) {
  // The temporary file lies in the same directory, so the rename at the end is atomic: the log is
  // either absent or complete.
  auto temp = to;
  temp += ".new-" + std::to_string(getpid());
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buffer(1 << 16);
  for (std::uint64_t done = 0; ok && done < bytes;) {
    // Never reads past `bytes`: for 100000 bytes the first read asks for 65536 and, if that is
    // filled, the second for 34464.
    const ssize_t got = read(in, buffer.data(), std::size_t(std::min<std::uint64_t>(buffer.size(), bytes - done)));
    if (got < 0 && errno == EINTR) continue;
    // Reaching the end of the source early counts as failure, and so does a short write.
    ok = got > 0 && write(out, buffer.data(), std::size_t(got)) == got;
    done += got > 0 ? std::uint64_t(got) : 0;
  }
  if (in >= 0) close(in);
  // close can report a write error that write itself did not, so it is checked before the rename.
  if (out >= 0 && close(out) != 0) ok = false;
  ok = ok && rename(temp.c_str(), to.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Takes a damaged log out of SQLite's way, never deleting it: the log and its index are renamed
// (to the first free .damaged name), and the log's sound start, when it holds committed frames, is
// put back as the log, so that SQLite finds what it would have read and no more. The damage in
// words, naming the files.
std::string KeepLogAside(const std::filesystem::path& file, const LogCheck& check) {
  auto log = file, index = file;
  log += "-wal";
  index += "-shm";
  std::string said =
      "the log " + log.string() + " of the registry database " + file.string() + " is damaged: " + check.damage;
  const std::string suffix = FreeDamagedSuffix(log, index);
  auto keptLog = log, keptIndex = index;
  keptLog += suffix;
  keptIndex += suffix;
  const bool hasLog = access(log.c_str(), F_OK) == 0;
  // link then unlink: a name taken meanwhile is never overwritten.
  if (suffix.empty() || (hasLog && (link(log.c_str(), keptLog.c_str()) != 0 || unlink(log.c_str()) != 0)))
    return said + "; it could not be kept aside (" + std::strerror(errno) + ") and is left as it is";
  if (hasLog) said += "; it is kept as " + keptLog.string();
  // The index describes the old log's frames, so it must not stay beside a shortened one. Failing
  // to move it does not undo the moving of the log.
  if (access(index.c_str(), F_OK) == 0 && link(index.c_str(), keptIndex.c_str()) == 0 && unlink(index.c_str()) == 0)
    said += (hasLog ? ", its index as " : "; its index is kept as ") + keptIndex.string();
  // With no sound bytes no log is put back, and SQLite will later open the database file by
  // itself.
  if (hasLog && check.soundBytes > 0) {
    said += CopyStart(keptLog, log, check.soundBytes)
                ? "; the committed frames before the damage stay in the log"
                : "; the committed frames before the damage could not be put back as the log";
  }
  return said;
}

}  // namespace

LONG Store::Open(const std::filesystem::path& file, unsigned generation, std::unique_ptr<Store>* out,
                 std::string* damage) {
  damage->clear();
  // The log is looked at first: it appears only after the database is in place (and another
  // process may be putting it there now), so a log seen before a missing database means the
  // registry existed and lost its file.
  std::error_code ec;
  auto log = file;
  log += "-wal";
  const bool logged = std::filesystem::exists(log, ec);
  const bool existed = std::filesystem::exists(file, ec);
  if (!existed) {
    // `exists` leaves ec clear for a file that is plainly absent. An error means the answer is
    // unknown, and making a new registry then would be wrong.
    if (ec) return ERROR_BADDB;
    if (logged) {
      *damage = "the log " + log.string() + " of the registry database " + file.string() + " is there without it";
      return ERROR_REGISTRY_CORRUPT;
    }
    LONG rc = Make(file, generation);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Every open store holds the changes file shared (flock). Taking it exclusively tells that no
  // store of any process uses the database, which SQLite then reads afresh from the database file
  // and its log: the log is checked before that, and nobody opens the database until this store
  // has opened and set it up.
  int users = open((file.parent_path() / kChangesFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const bool alone = users >= 0 && flock(users, LOCK_EX | LOCK_NB) == 0;
  // Waits while another process holds the lock exclusively, that is, while it checks and sets up
  // the database. A signal only restarts the wait.
  if (users >= 0 && !alone)
    while (flock(users, LOCK_SH) != 0 && errno == EINTR) {}
  // With other users present the log is in use and may be changing, so it is checked only when
  // this store is alone.
  if (alone && existed) {
    const LogCheck check = CheckLog(file);
    if (check.damaged) {
      *damage = KeepLogAside(file, check);
      close(users);
      return ERROR_REGISTRY_CORRUPT;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, and it must be closed all the
    // same.
    sqlite3_close(db);
    if (users >= 0) close(users);
    return ERROR_BADDB;
  }
  // From here on the store owns the connection and, two lines down, the lock's descriptor, so the
  // returns below release both.
  std::unique_ptr<Store> store(new Store(db, generation));
  store->file_ = file;
  store->users_ = users;
  LONG rc = store->Verify();
  if (rc == ERROR_SUCCESS) {
    // Attached before Initialise, whose transaction must be counted for other processes.
    store->AttachChanges(file);
    rc = store->Initialise(false);
  }
  if (rc != ERROR_SUCCESS) {
    store->corrupt_ = true;  // closed without a checkpoint: nothing is written to a file that failed
    if (rc == ERROR_REGISTRY_CORRUPT) {
      // Fills in a general text if no more exact one was recorded; Damaged does not replace an
      // earlier one.
      store->Damaged("SQLite: " + std::string(sqlite3_errmsg(db)));
      *damage = store->damage_;
    }
    return rc;
  }
  // Turns the exclusive lock into a shared one, which lets waiting processes go on to open the
  // database.
  if (alone) flock(users, LOCK_SH);
  *out = std::move(store);
  return ERROR_SUCCESS;
}

LONG Store::OpenInMemory(const std::string& name, bool fresh, unsigned generation, std::unique_ptr<Store>* out) {
  sqlite3* db = nullptr;
  // memdb: one database per name for every connection of the process, gone with the last one.
  const std::string uri = "file:/" + name + "?vfs=memdb";
  if (sqlite3_open_v2(uri.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return ERROR_BADDB;
  }
  std::unique_ptr<Store> store(new Store(db, generation));
  store->file_ = uri;
  // No other process can see an in-memory database, so the counters can live in the store itself,
  // and remembering works without a file.
  store->changes_ = store->ownChanges_;
  // A fresh database has no tables yet, which Verify would report as damage.
  LONG rc = fresh ? ERROR_SUCCESS : store->Verify();
  if (rc == ERROR_SUCCESS) rc = store->Initialise(fresh);
  if (rc != ERROR_SUCCESS) return ERROR_BADDB;
  *out = std::move(store);
  return ERROR_SUCCESS;
}

LONG Store::Make(const std::filesystem::path& file, unsigned generation) {
  static std::atomic<unsigned> serial{0};
  auto temp = file;
  // The process id and the serial keep the name apart from those of other processes and of other
  // calls in this one.
  temp += ".new-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
  auto removeTemp = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      auto p = temp;
      p += suffix;
      unlink(p.c_str());
    }
  };
  // A process that had the same id earlier may have left files of this name behind.
  removeTemp();
  sqlite3* db = nullptr;
  LONG rc = ERROR_BADDB;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    Store fresh(db, generation);
    rc = fresh.Initialise(true);
    // Must come before the link: closing brings the log's contents into the main file, and only
    // the main file is linked. A hard link also never replaces an existing file, as a rename
    // would.
    fresh.Close();
  } else {
    sqlite3_close(db);
  }
  // Linking fails when another process put its database in place first; that one is used.
  if (rc == ERROR_SUCCESS && link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) rc = ERROR_BADDB;
  removeTemp();
  return rc;
}

LONG Store::Verify() {
  {
    // Both tables must be present, so the count has to be 2. The inner scope resets the statement
    // before the longer check starts.
    Statement s(*this, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys', 'vals')");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return corrupt_ ? ERROR_REGISTRY_CORRUPT : ERROR_BADDB;
    if (s.Int(0) != 2) {
      Damaged("it lacks the registry's tables");
      return ERROR_REGISTRY_CORRUPT;
    }
  }
  // Stops at the first problem. The result is one row, either the word ok or a description of the
  // problem.
  Statement s(*this, "PRAGMA quick_check(1)");
  int rc = s.Step();
  if (rc != SQLITE_ROW) return corrupt_ ? ERROR_REGISTRY_CORRUPT : ERROR_BADDB;
  if (s.Text(0) == u"ok") return ERROR_SUCCESS;
  Damaged("SQLite's check: " + ToUtf8(s.Text(0)));
  return ERROR_REGISTRY_CORRUPT;
}

// An existing database is verified (Verify) before, so a damaged file stays as it was.
LONG Store::Initialise(bool fresh) {
  auto failed = [this] { return corrupt_ ? ERROR_REGISTRY_CORRUPT : ERROR_BADDB; };
  // These run before the transaction because SQLite does not change to or from WAL inside one.
  if (!Execute("PRAGMA journal_mode=WAL") || !Execute("PRAGMA synchronous=NORMAL")) return failed();
  Transaction tx(*this);
  // The schema and the hive roots are written in one transaction, so a fresh database gets all of
  // them or none.
  if (!tx.ok() || (fresh && !Execute(kSchema))) return failed();
  for (unsigned i = 0; i < 4; ++i) {
    KeyId hive;
    LONG rc = FindChild(0, kPredefined[i].hive, &hive);
    if (rc == ERROR_FILE_NOT_FOUND) {
      // The hive roots cannot be deleted; a database without them is damaged.
      if (!fresh) {
        Damaged("it lacks the hive " + ToUtf8(kPredefined[i].hive));
        return ERROR_REGISTRY_CORRUPT;
      }
      // HKEY_LOCAL_MACHINE is inserted at index 0, where HKEY_CLASSES_ROOT lies below it, and is
      // then found again at index 2.
      rc = InsertChild(0, kPredefined[i].hive, &hive);
    }
    if (rc != ERROR_SUCCESS) return failed();
    KeyPath path;
    SplitPath(kPredefined[i].path, &path);
    KeyId key = hive;
    for (auto& name : path) {  // below a hive the keys may have been deleted; they come back
      KeyId child;
      rc = FindChild(key, name, &child);
      if (rc == ERROR_FILE_NOT_FOUND) rc = InsertChild(key, name, &child);
      if (rc != ERROR_SUCCESS) return failed();
      key = child;
    }
    // With an empty path the loop does not run, and the predefined key is the hive root itself.
    predefined_[i] = key;
  }
  return tx.Commit(ERROR_SUCCESS) == ERROR_SUCCESS ? ERROR_SUCCESS : failed();
}

sqlite3_stmt* Store::Prepare(const char* sql) {
  // Statements are kept by their SQL and finalised in Close. A failed preparation is not kept, so
  // the next call tries again.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (Note(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)) != SQLITE_OK) return nullptr;
  statements_.emplace(sql, stmt);
  return stmt;
}

bool Store::Execute(const char* sql) { return Note(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) == SQLITE_OK; }

bool Store::Run(const char* sql) {
  sqlite3_stmt* stmt = Prepare(sql);
  if (!stmt) return false;
  const int rc = Note(sqlite3_step(stmt));
  // Reset at once, as no Statement object does it here. For BEGIN IMMEDIATE, false can mean that
  // another process held the write lock for longer than the busy timeout.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

LONG Store::Exists(KeyId key) {
  if (const Remembered* r = Recall('E', key, {})) return r->result;
  Statement s(*this, "SELECT 1 FROM keys WHERE id=?1");
  int rc = s.Bind(1, key).Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ERROR_CANTREAD;
  // Ids come from handles or earlier lookups, and AUTOINCREMENT does not hand out an id again, so
  // a missing row means the key was deleted. Read errors return above and are not remembered.
  const LONG result = rc == SQLITE_ROW ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  Remember('E', key, {}, {.result = result});
  return result;
}

// Decides what an empty result means: a failed read, a key deleted meanwhile, or an existing key
// without the item asked for, reported as `missing`.
LONG Store::NoRow(int step, KeyId key, LONG missing) {
  if (step != SQLITE_DONE) return ERROR_CANTREAD;
  LONG rc = Exists(key);
  return rc == ERROR_SUCCESS ? missing : rc;
}

LONG Store::ParentOf(KeyId key, KeyId* parent) {
  Statement s(*this, "SELECT parent FROM keys WHERE id=?1");
  int rc = s.Bind(1, key).Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ERROR_CANTREAD;
  *parent = s.Int(0);
  return ERROR_SUCCESS;
}

LONG Store::FindChild(KeyId parent, std::u16string_view name, KeyId* out) {
  const std::string fold = Fold(name);
  // Misses are remembered as well as hits. `out` is written on success only.
  if (const Remembered* r = Recall('K', parent, fold)) {
    if (r->result == ERROR_SUCCESS) *out = r->id;
    return r->result;
  }
  Statement s(*this, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  int rc = s.Bind(1, parent).Bind(2, fold).Step();
  if (rc == SQLITE_ROW) {
    *out = s.Int(0);
    Remember('K', parent, fold, {.result = ERROR_SUCCESS, .id = *out});
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return ERROR_CANTREAD;
  Remember('K', parent, fold, {.result = ERROR_FILE_NOT_FOUND});
  return ERROR_FILE_NOT_FOUND;
}

LONG Store::InsertChild(KeyId parent, std::u16string_view name, KeyId* out) {
  Statement s(*this, "INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
  if (s.Bind(1, parent).Bind(2, ToUtf8(name)).Bind(3, Fold(name)).Bind(4, std::int64_t(NowFileTime())).Step() !=
      SQLITE_DONE)
    return ERROR_CANTWRITE;
  *out = sqlite3_last_insert_rowid(db_);
  // A new subkey counts as a change of its parent and updates the parent's write time. Parent 0
  // has no row. Callers run this inside a transaction, so a failing Touch also undoes the insert.
  return parent == 0 ? ERROR_SUCCESS : Touch(parent);
}

LONG Store::Touch(KeyId key) {
  Statement s(*this, "UPDATE keys SET written=?2 WHERE id=?1");
  return s.Bind(1, key).Bind(2, std::int64_t(NowFileTime())).Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LONG Store::Find(KeyId from, const KeyPath& path, KeyId* out) {
  // Needed for an empty path, which would otherwise succeed for a deleted key.
  LONG rc = Exists(from);
  if (rc != ERROR_SUCCESS) return rc;
  KeyId key = from;
  for (auto& name : path) {
    // The parent is passed by value, so `key` can be both input and output.
    rc = FindChild(key, name, &key);
    if (rc != ERROR_SUCCESS) return rc;
  }
  *out = key;
  return ERROR_SUCCESS;
}

LONG Store::Create(KeyId from, const KeyPath& path, const std::function<LONG(KeyId)>& mayCreateChild, KeyId* out,
                   bool* created) {
  Transaction tx(*this);
  if (!tx.ok()) return ERROR_CANTWRITE;
  LONG rc = Exists(from);
  if (rc != ERROR_SUCCESS) return rc;
  KeyId key = from;
  *created = false;
  for (auto& name : path) {
    KeyId child;
    rc = FindChild(key, name, &child);
    if (rc == ERROR_FILE_NOT_FOUND) {
      // Permission is asked for the first missing level only; deeper parents are made by this same
      // call. If A exists and the path is A\B\C, it is asked for A, and then B and C are inserted.
      // A refusal or error rolls back all of them.
      if (!*created && (rc = mayCreateChild(key)) != ERROR_SUCCESS) return rc;
      rc = InsertChild(key, name, &child);
      *created = true;
    }
    if (rc != ERROR_SUCCESS) return rc;
    key = child;
  }
  *out = key;
  return tx.Commit(ERROR_SUCCESS);
}

bool Store::ReadOnly(KeyId key) {
  const KeyId start = key;
  if (const Remembered* r = Recall('R', start, {})) return r->result != 0;
  // A mark on the key or any ancestor counts. The depth limit ends the walk even if the parent
  // links form a circle.
  for (std::size_t depth = 0; key != 0 && depth <= kMaxDepth + 2; ++depth) {
    Statement s(*this, "SELECT parent, readonly FROM keys WHERE id=?1");
    if (s.Bind(1, key).Step() != SQLITE_ROW) return false;
    if (s.Int(1) != 0) {
      // `result` serves as a yes or no here, not as an error code.
      Remember('R', start, {}, {.result = 1});
      return true;
    }
    key = s.Int(0);
  }
  // Remembered only if the top was reached, not when the depth limit ended the walk.
  if (key == 0) Remember('R', start, {}, {.result = 0});
  return false;
}

LONG Store::SetReadOnly(KeyId key, bool readOnly) {
  // A single UPDATE commits by itself, so it needs the counters but no Transaction. Committed is
  // therefore called by hand below.
  Writing writing(*this);
  Statement s(*this, "UPDATE keys SET readonly=?2 WHERE id=?1");
  if (s.Bind(1, key).Bind(2, readOnly ? 1 : 0).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  // SQLite counts matched rows even when the value stays the same, so 0 means that there is no
  // such key.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  Committed();
  return ERROR_SUCCESS;
}

LONG Store::GetValue(KeyId key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data) {
  const std::string fold = Fold(name);
  if (const Remembered* r = Recall('V', key, fold)) {
    if (r->result == ERROR_SUCCESS) {
      *type = r->type;
      *data = r->data;
    }
    return r->result;
  }
  LONG result;
  {
    Statement s(*this, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    int rc = s.Bind(1, key).Bind(2, fold).Step();
    if (rc == SQLITE_ROW) {
      *type = DWORD(s.Int(0));
      *data = s.Blob(1);
      Remember('V', key, fold, {.result = ERROR_SUCCESS, .type = *type, .data = *data});
      return ERROR_SUCCESS;
    }
    result = rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
  }
  if (result == ERROR_FILE_NOT_FOUND) {
    // The value is absent; this finds out whether the key is gone too. Both answers are
    // remembered, but a read failure is not.
    result = NoRow(SQLITE_DONE, key, ERROR_FILE_NOT_FOUND);
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_KEY_DELETED) Remember('V', key, fold, {.result = result});
  }
  return result;
}

LONG Store::SetValue(KeyId key, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
  Transaction tx(*this);
  if (!tx.ok()) return ERROR_CANTWRITE;
  LONG rc = Exists(key);
  if (rc != ERROR_SUCCESS) return rc;
  // On conflict only type and data change. The row keeps its position and its first spelling: a
  // value created as Path and then set as PATH is still enumerated as Path.
  Statement s(*this,
              "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  if (s.Bind(1, key).Bind(2, ToUtf8(name)).Bind(3, Fold(name)).Bind(4, type).BindBlob(5, data).Step() != SQLITE_DONE)
    return ERROR_CANTWRITE;
  return tx.Commit(Touch(key));
}

LONG Store::DeleteValue(KeyId key, std::u16string_view name) {
  Transaction tx(*this);
  if (!tx.ok()) return ERROR_CANTWRITE;
  LONG rc = Exists(key);
  if (rc != ERROR_SUCCESS) return rc;
  Statement s(*this, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  if (s.Bind(1, key).Bind(2, Fold(name)).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  // Must be read before Touch, whose UPDATE replaces the count. Returning here rolls back, so the
  // key's write time stays as it was.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return tx.Commit(Touch(key));
}

LONG Store::EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data) {
  // Remembered by position: a program reads the values one by one, and each read sorts them all.
  const std::string position(reinterpret_cast<const char*>(&index), sizeof index);
  if (const Remembered* r = Recall('N', key, position)) {
    if (r->result == ERROR_SUCCESS) {
      *name = r->name;
      *type = r->type;
      *data = r->data;
    }
    return r->result;
  }
  LONG result;
  {
    Statement s(*this, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    int rc = s.Bind(1, key).Bind(2, index).Step();
    if (rc == SQLITE_ROW) {
      *name = s.Text(0);
      *type = DWORD(s.Int(1));
      *data = s.Blob(2);
      Remember('N', key, position, {.result = ERROR_SUCCESS, .type = *type, .data = *data, .name = *name});
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return ERROR_CANTREAD;
  }
  result = NoRow(SQLITE_DONE, key, ERROR_NO_MORE_ITEMS);
  // The end of the list is remembered too, for the same position.
  if (result == ERROR_NO_MORE_ITEMS || result == ERROR_KEY_DELETED) Remember('N', key, position, {.result = result});
  return result;
}

LONG Store::EnumKey(KeyId key, DWORD index, std::u16string* name, ULONGLONG* written) {
  Statement s(*this, "SELECT name, written FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  int rc = s.Bind(1, key).Bind(2, index).Step();
  if (rc == SQLITE_ROW) {
    *name = s.Text(0);
    *written = ULONGLONG(s.Int(1));
    return ERROR_SUCCESS;
  }
  // Unlike values, subkeys are read from the database on each call.
  return NoRow(rc, key, ERROR_NO_MORE_ITEMS);
}

LONG Store::Info(KeyId key, KeyInfo* info) {
  *info = {};
  {
    // Also serves as the check that the key exists; without it a deleted key would look like an
    // empty one.
    Statement s(*this, "SELECT written FROM keys WHERE id=?1");
    int rc = s.Bind(1, key).Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ERROR_CANTREAD;
    info->written = ULONGLONG(s.Int(0));
  }
  {
    Statement s(*this, "SELECT name FROM keys WHERE parent=?1");
    int rc;
    s.Bind(1, key);
    while ((rc = s.Step()) == SQLITE_ROW) {
      ++info->subKeys;
      // Measured after conversion to UTF-16, because callers size their buffers in those units.
      info->maxSubKeyChars = std::max<DWORD>(info->maxSubKeyChars, DWORD(s.Text(0).size()));
    }
    if (rc != SQLITE_DONE) return ERROR_CANTREAD;
  }
  Statement s(*this, "SELECT name, length(data) FROM vals WHERE key=?1");
  int rc;
  s.Bind(1, key);
  while ((rc = s.Step()) == SQLITE_ROW) {
    ++info->values;
    info->maxValueNameChars = std::max<DWORD>(info->maxValueNameChars, DWORD(s.Text(0).size()));
    // For a blob, length() counts bytes, so the data itself need not be fetched.
    info->maxValueBytes = std::max<DWORD>(info->maxValueBytes, DWORD(s.Int(1)));
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTREAD;
}

LONG Store::DeleteKey(KeyId key) {
  Transaction tx(*this);
  if (!tx.ok()) return ERROR_CANTWRITE;
  KeyId parent;
  // Read while the row is still there; the parent's write time is updated at the end.
  LONG rc = ParentOf(key, &parent);
  if (rc != ERROR_SUCCESS) return rc;
  {
    Statement s(*this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    int step = s.Bind(1, key).Step();
    // A key with subkeys is refused; DeleteTree is the way to remove those.
    if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (step != SQLITE_DONE) return ERROR_CANTREAD;
  }
  // The schema has no foreign keys, so the values must be deleted explicitly or they would stay
  // behind without a key.
  Statement values(*this, "DELETE FROM vals WHERE key=?1");
  Statement row(*this, "DELETE FROM keys WHERE id=?1");
  if (values.Bind(1, key).Step() != SQLITE_DONE || row.Bind(1, key).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  return tx.Commit(Touch(parent));
}

LONG Store::DeleteTree(KeyId key, bool withKey) {
  Transaction tx(*this);
  if (!tx.ok()) return ERROR_CANTWRITE;
  KeyId parent;
  LONG rc = ParentOf(key, &parent);
  if (rc != ERROR_SUCCESS) return rc;
  // Values must go before keys: the recursive query finds the subtree through the rows in `keys`,
  // and once those are gone the values below could no longer be found.
  Statement values(*this,
                   "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 "
                   "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
                   "DELETE FROM vals WHERE key IN (SELECT id FROM sub) OR key=?1");
  // ?2 decides about the key's own row; its descendants are deleted either way.
  Statement keys(*this,
                 "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 "
                 "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
                 "DELETE FROM keys WHERE id IN (SELECT id FROM sub) OR (id=?1 AND ?2)");
  if (values.Bind(1, key).Step() != SQLITE_DONE || keys.Bind(1, key).Bind(2, withKey ? 1 : 0).Step() != SQLITE_DONE)
    return ERROR_CANTWRITE;
  // Updates the nearest key that remains: the parent if the key itself went, otherwise the emptied
  // key.
  return tx.Commit(Touch(withKey ? parent : key));
}

bool Store::AnyReadOnlyBelow(KeyId key) {
  Statement s(*this,
              "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 "
              "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
              "SELECT 1 FROM keys WHERE id IN (SELECT id FROM sub) AND readonly<>0 LIMIT 1");
  // Anything but a finished empty result counts as yes, so a read error stops the deletion and
  // does not let it through.
  return s.Bind(1, key).Step() != SQLITE_DONE;
}

LONG Store::Checkpoint() {
  int rc = Note(sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr));
  // Busy counts as success because committed data is already in the log; only copying it into the
  // database file is put off.
  return rc == SQLITE_OK || rc == SQLITE_BUSY ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

namespace {

// The process's store. Never destroyed, so registry calls still work during static destruction.
struct ProcessStore {
  // Guards all the fields below and is held while the work runs. It is not recursive, so work
  // given to WithStore must not call WithStore or Damage itself.
  std::mutex lock;
  std::unique_ptr<Store> store;
  // KeepInMemory: a connection held open for each root's in-memory database, so that it outlives
  // the stores that are closed and opened again (CloseRoot, a root switched back to).
  bool memory = false;
  std::unordered_map<std::string, sqlite3*> keepers;
  // Stores inherited through fork: they belong to the parent and are neither used nor closed.
  std::vector<std::unique_ptr<Store>> inherited;
  bool exiting = false;  // after the close at process end each call closes again
  bool hooked = false;
  std::string damage;  // of the last call that met damage
};

ProcessStore& Process() {
  static ProcessStore& process = *new ProcessStore;
  return process;
}

// Closes the store (under the lock).
void Drop(ProcessStore& p) {
  if (!p.store) return;
  // A SQLite connection must not be used or closed across a fork. Moving the store into
  // `inherited` keeps its destructor, which would checkpoint and close, from running in the child.
  if (p.store->owner() == ThisProcess()) {
    p.store.reset();
  } else {
    p.inherited.push_back(std::move(p.store));
  }
}

// Given to machine::OnCloseRoot. The next WithStore opens the store again.
void CloseStore() {
  auto& p = Process();
  std::lock_guard guard(p.lock);
  Drop(p);
}

void CloseAtExit() {
  auto& p = Process();
  std::lock_guard guard(p.lock);
  p.exiting = true;
  Drop(p);
}

// The in-memory database of the current root, made fresh on its first use (under the lock).
LONG OpenInMemory(ProcessStore& p, unsigned generation) {
  // The root's path in the name, spelt so that it stays one name of a URI.
  std::string name = "tova-registry";
  for (const char c : machine::Root().string()) {
    // Other bytes are percent-encoded: the root /tmp/a b gives tova-registry/tmp/a%20b, so a ? or
    // # in the path cannot end the name early.
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/-_.", c)) {
      name += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      name += {'%', kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 0xF]};
    }
  }
  auto keeper = p.keepers.find(name);
  // A keeper exists from the first use of a root on, so its absence means that the database is new
  // and needs its schema.
  const bool fresh = keeper == p.keepers.end();
  if (fresh) {
    sqlite3* db = nullptr;
    const std::string uri = "file:/" + name + "?vfs=memdb";
    if (sqlite3_open_v2(uri.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return ERROR_BADDB;
    }
    keeper = p.keepers.emplace(name, db).first;
  }
  LONG rc = Store::OpenInMemory(name, fresh, generation, &p.store);
  // Without this the next call would find the keeper, take the half-made database for an existing
  // one and fail in Verify.
  if (rc != ERROR_SUCCESS && fresh) {
    sqlite3_close(keeper->second);
    p.keepers.erase(keeper);
  }
  return rc;
}

}  // namespace

void KeepInMemory() {
  auto& p = Process();
  std::lock_guard guard(p.lock);
  if (p.memory) return;
  // Closes a store already open on a file, so that the next call opens the in-memory one. Nothing
  // here switches back.
  Drop(p);
  p.memory = true;
}

LONG WithStore(const std::function<LONG(Store&)>& work) {
  auto& p = Process();
  std::lock_guard guard(p.lock);
  unsigned generation = machine::RootGeneration();
  // A new generation means that the root was switched, a different owner that this process is a
  // child made by fork. Either way a new store is opened below.
  if (p.store && (p.store->generation() != generation || p.store->owner() != ThisProcess())) Drop(p);
  if (!p.store) {
    if (!p.hooked) {
      // The exit and root hooks are registered once for the process, on the first call that needs
      // a store.
      p.hooked = true;
      std::atexit(CloseAtExit);
      machine::OnCloseRoot(CloseStore);
    }
    std::string damage;
    LONG rc = p.memory ? OpenInMemory(p, generation)
                       : Store::Open(machine::Root() / "registry.db", generation, &p.store, &damage);
    if (rc == ERROR_REGISTRY_CORRUPT) p.damage = std::move(damage);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Must come before the work, as it decides whether results remembered from earlier calls may
  // still be used.
  p.store->Refresh();
  LONG rc = work(*p.store);
  // Overrides whatever the work returned, even success. Dropping the store makes the next call
  // open and check the database anew.
  if (p.store->corrupt()) {
    rc = ERROR_REGISTRY_CORRUPT;
    p.damage = p.store->damage();
    Drop(p);
  } else if (p.exiting) {
    // The exit handler has already run and will not close the store again, so a late call closes
    // what it opened.
    Drop(p);
  }
  return rc;
}

std::string Damage() {
  auto& p = Process();
  std::lock_guard guard(p.lock);
  // Returns a copy made under the lock. Later successful calls do not clear the text.
  return p.damage;
}

}  // namespace tova::registry
