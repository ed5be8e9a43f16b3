// Named events shared by every process of one machine root: mapped state, holder locks, a futex word.
#include "sync/machine_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "win/machine.h"
#include "win/text.h"

namespace tova::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMagic = 0x45564D54;  // "TMVE"
constexpr std::size_t kNameBytes = 1024;

// The mapped layout of an event file.
struct State {
  std::uint32_t magic;
  std::uint32_t manual;
  std::atomic<std::uint32_t> signaled;
  std::uint32_t nameLength;
  char name[kNameBytes];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

fs::path Folder() { return machine::Root() / "kobj"; }

std::uint64_t Fnv(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Serializes creates and opens across processes, so "does anyone hold it" has one answer at a time.
class NamespaceLock {
 public:
  explicit NamespaceLock(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~NamespaceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The root's change word: incremented and woken by every set.
struct ChangeWord {
  std::mutex lock;
  unsigned generation = ~0u;
  std::atomic<std::uint32_t>* word = nullptr;
  // The events to wake, under their own lock. The watcher holds no references to them: an event
  // leaves this list in its destructor, so no other thread keeps it (its name and its holder lock)
  // alive after its last handle closed. Lock order: the dispatcher lock, then `targetsLock`.
  std::mutex targetsLock;
  std::vector<Waitable*> targets;
};

ChangeWord& changes() {
  static ChangeWord* c = new ChangeWord;
  return *c;
}

// The change word of the current root (lock held); null when it cannot be mapped.
std::atomic<std::uint32_t>* MapChangeWord(ChangeWord& c) {
  const unsigned generation = machine::RootGeneration();
  if (c.word && c.generation == generation) return c.word;
  std::error_code ec;
  fs::create_directories(Folder(), ec);
  const int fd = ::open((Folder() / ".changes").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, 4096) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  // The old root's mapping stays: a waiting watcher may still read it.
  c.word = static_cast<std::atomic<std::uint32_t>*>(map);
  c.generation = generation;
  return c.word;
}

void Announce() {
  auto& c = changes();
  std::atomic<std::uint32_t>* word;
  {
    std::lock_guard g(c.lock);
    word = MapChangeWord(c);
  }
  if (!word) return;
  word->fetch_add(1);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The watcher waits on the word the foreground mapped last (it never asks the machine root itself,
// so it does not touch the layer's state while the process ends).
[[noreturn]] void Watch() {
  auto& c = changes();
  for (;;) {
    std::atomic<std::uint32_t>* word;
    {
      std::lock_guard g(c.lock);
      word = c.word;
    }
    if (word) {
      const std::uint32_t seen = word->load();
      timespec timeout{0, 100 * 1000 * 1000};
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An event being destroyed waits in UnwatchMachineEvent until this pass is done; until then it is
    // whole, and nobody waits on it (a wait holds a reference), so waking it does nothing.
    std::lock_guard d(DispatcherLock());
    std::lock_guard g(c.targetsLock);
    for (Waitable* target : c.targets) target->WakeWaiters();
  }
}

State* StateOf(void* map) { return static_cast<State*>(map); }

}  // namespace

std::unique_ptr<MachineEvent> MachineEvent::Open(const std::u16string& name, bool create, bool manualReset,
                                                 bool initialState, bool& existed, DWORD& error) {
  existed = false;
  error = ERROR_SUCCESS;
  const std::string utf8 = ToUtf8(name);
  if (utf8.size() > kNameBytes) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  NamespaceLock ns(Folder());
  if (!ns.ok()) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  char file[32];
  std::snprintf(file, sizeof file, "event-%016llx", static_cast<unsigned long long>(Fnv(utf8)));
  const fs::path path = Folder() / file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  std::unique_ptr<MachineEvent> e(new MachineEvent);
  e->fd_ = fd;
  e->path_ = path.string();
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held && !create) {
    error = ERROR_FILE_NOT_FOUND;  // nobody holds it: the event does not exist
    return nullptr;
  }
  if (::ftruncate(fd, sizeof(State)) != 0 && !held) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || std::size_t(st.st_size) < sizeof(State)) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  void* map = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  e->map_ = map;
  State* s = StateOf(map);
  if (!held) {  // a fresh event
    s->magic = kMagic;
    s->manual = manualReset ? 1 : 0;
    s->signaled.store(initialState ? 1 : 0);
    s->nameLength = std::uint32_t(utf8.size());
    std::memcpy(s->name, utf8.data(), utf8.size());
  } else if (s->magic != kMagic || s->nameLength != utf8.size() || std::memcmp(s->name, utf8.data(), utf8.size())) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  ::flock(fd, LOCK_SH);  // held while this process holds the event
  existed = held;
  return e;
}

void MachineEvent::Release() {
  if (fd_ < 0) return;
  try {
    const fs::path path(path_);
    NamespaceLock ns(path.parent_path());
    // Nobody else holds it: remove the file, so a later create starts on a new one and a wait still
    // under way here never sees that event's state. (The mapping a wait still uses keeps the file's
    // lock after the descriptor closes; left in place, the file would block every later open.)
    if (ns.ok() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  } catch (const std::bad_alloc&) {
    // The file stays; the next create of the name starts it afresh all the same.
  }
  ::close(fd_);
  fd_ = -1;
}

MachineEvent::~MachineEvent() {
  if (map_) ::munmap(map_, sizeof(State));
  if (fd_ >= 0) ::close(fd_);
}

bool MachineEvent::manual() const { return StateOf(map_)->manual != 0; }
bool MachineEvent::Signaled() const { return StateOf(map_)->signaled.load() != 0; }
bool MachineEvent::TryTake() {
  std::uint32_t one = 1;
  return StateOf(map_)->signaled.compare_exchange_strong(one, 0);
}
void MachineEvent::Set() {
  StateOf(map_)->signaled.store(1);
  Announce();
}
void MachineEvent::Reset() { StateOf(map_)->signaled.store(0); }

void WatchMachineEvent(Waitable* object) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(Watch).detach(); });
  auto& c = changes();
  {
    std::lock_guard g(c.lock);
    MapChangeWord(c);
  }
  std::lock_guard g(c.targetsLock);
  c.targets.push_back(object);
}

void UnwatchMachineEvent(Waitable* object) {
  auto& c = changes();
  std::lock_guard g(c.targetsLock);
  std::erase(c.targets, object);
}

}  // namespace tova::sync
