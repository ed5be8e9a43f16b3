// The spooler's process state: its lock, the printer identities shared by handles, the default
// contents of a fresh machine, the packer, and the device-mode header helper.
#include <map>

#include "spooler/spooler_p.h"
#include "tova/platform/base_hooks.h"
#include "tova/platform/registry_access.h"
#include "tova/platform/spooler_notices.h"
#include "win/machine.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

// Keeps the spooler's per-process state under one recursive lock, which a Session holds for its
// lifetime. The first Session after a change of machine root empties the printer table and seeds
// the registry again. Handles share PrinterRef objects through that table, so a rename or deletion
// through one handle shows in the others. Port closes and notices queue per thread until the
// thread's outermost Session ends and has unlocked. The Packer and the text helpers below touch
// none of this state.
struct State {
  std::recursive_mutex lock;
  unsigned generation = 0;
  // Weak, so the table never keeps a printer's identity alive; RefFor refills an entry that has
  // expired.
  std::map<std::string, std::weak_ptr<PrinterRef>> refs;  // by folded printer name
};

State& state() {
  static State* s = new State;  // outlives static destruction, like the handle table
  return *s;
}

constexpr const char16_t* kDefaultLocalPorts[] = {u"LPT1:", u"LPT2:", u"LPT3:", u"COM1:",
                                                  u"COM2:", u"COM3:", u"COM4:", u"FILE:"};

// A fresh machine has the keys of the spooler, its local ports and the local port monitor.
void Seed() {
  registry::Key key;
  for (auto path : {kPrintersKey, kFormsKey, kEnvironmentsKey}) key.Create(HKEY_LOCAL_MACHINE, path, KEY_READ);
  registry::Key ports;
  // Default ports go only into a key that did not exist, so a port removed from an existing key
  // does not come back with the next seeding.
  bool existed = ports.Open(HKEY_LOCAL_MACHINE, kLocalPortsKey, KEY_ALL_ACCESS) == ERROR_SUCCESS;
  if (!existed && ports.Create(HKEY_LOCAL_MACHINE, kLocalPortsKey, KEY_ALL_ACCESS) == ERROR_SUCCESS)
    for (auto* port : kDefaultLocalPorts) ports.SetString(port, u"");
  registry::Key monitor;
  const std::u16string monitorPath = std::u16string(kMonitorsKey) + u"\\" + std::u16string(kLocalMonitor);
  if (monitor.Open(HKEY_LOCAL_MACHINE, monitorPath, KEY_READ) != ERROR_SUCCESS &&
      monitor.Create(HKEY_LOCAL_MACHINE, monitorPath, KEY_ALL_ACCESS) == ERROR_SUCCESS)
    monitor.SetString(u"Driver", u"localspl.dll");
}

}  // namespace

std::u16string LocalEnvironment() {
  return std::u16string(system::CurrentFlavour() == system::Flavour::Win9x ? kEnvironment9x : kEnvironmentNT);
}

DWORD NewestDriverVersion() {
  switch (system::CurrentFlavour()) {
    case system::Flavour::Win9x: return 0;
    case system::Flavour::NT4: return 2;
    default: return 3;
  }
}

namespace {
// Sessions the calling thread holds, and the change notices waiting for the outermost one to end.
// Plain thread-locals (a thread-local with a destructor would be registered with the loader on
// first use, which can stall a thread that ends while a library is being unloaded).
using Notices = std::vector<std::pair<unsigned, std::u16string>>;
thread_local int t_sessions = 0;
thread_local Notices* t_notices = nullptr;
thread_local std::vector<std::u16string>* t_portCloses = nullptr;

constinit HookList<void(unsigned, const char16_t*)> g_noticeListeners;
}  // namespace

Session::~Session() {
  // Gives back one level of the recursive lock. When the count below reaches zero the thread holds
  // none, so the callbacks run unlocked.
  lock_.unlock();
  if (--t_sessions > 0) return;
  if (t_portCloses) {
    std::unique_ptr<std::vector<std::u16string>> ports(t_portCloses);
    // Detached before the loop: a Session opened and ended inside a callback must not find, run
    // and free this same list.
    t_portCloses = nullptr;
    for (auto& port : *ports) CloseMonitorPort(port);
  }
  // Read only after the ports are closed, so notices queued during those closes are seen here too,
  // unless a Session ended in between and sent them.
  if (!t_notices) return;
  std::unique_ptr<Notices> notices(t_notices);
  t_notices = nullptr;
  for (auto& [message, text] : *notices) g_noticeListeners.Run(message, text.c_str());
}

void OnNotice(void (*listener)(unsigned message, const char16_t* text)) { g_noticeListeners.Add(listener); }

void Session::Announce(unsigned message, std::u16string_view text) {
  if (!t_notices) t_notices = new Notices;
  for (auto& [m, t] : *t_notices)
    if (m == message && t == text) return;  // one notice per change and text
  t_notices->emplace_back(message, std::u16string(text));
}

void Session::ClosePortLater(std::u16string_view port) {
  if (!t_portCloses) t_portCloses = new std::vector<std::u16string>;
  t_portCloses->emplace_back(port);
}

Session::Session() : lock_(state().lock), generation_(machine::RootGeneration()) {
  auto& s = state();
  // Handles opened under the old root keep their refs, but LookUpHandle turns them away by their
  // generation.
  if (s.generation != generation_) {
    s.refs.clear();
    s.generation = generation_;
    Seed();
  }
  ++t_sessions;
}

std::shared_ptr<PrinterRef> Session::RefFor(std::u16string_view name) {
  // An unknown name gets an empty slot, which locks to null just like an expired one, so both take
  // the creating path. Names that fold alike share one ref, which keeps the spelling of the caller
  // that created it.
  auto& slot = state().refs[registry::Fold(name)];
  auto ref = slot.lock();
  if (!ref) {
    ref = std::make_shared<PrinterRef>();
    ref->name = name;
    slot = ref;
  }
  return ref;
}

void Session::Renamed(const std::shared_ptr<PrinterRef>& ref, std::u16string_view newName) {
  auto& refs = state().refs;
  // Must come before the name changes, since the old name is the key of the entry.
  refs.erase(registry::Fold(ref->name));
  ref->name = newName;
  refs[registry::Fold(newName)] = ref;
}

void Session::Deleted(const std::shared_ptr<PrinterRef>& ref) {
  state().refs.erase(registry::Fold(ref->name));
  // Handles still hold the ref and learn of the deletion from this flag. With the table entry
  // gone, a new printer of the same name gets its own ref.
  ref->deleted = true;
}

std::shared_ptr<PrinterHandle> LookUpHandle(const Session& session, HANDLE handle, bool serverToo, DWORD* error) {
  auto object = LookupHandleAs<PrinterHandle>(handle);
  if (!object || object->generation != session.generation() || (object->server && !serverToo)) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (object->printer && object->printer->deleted) {
    *error = ERROR_PRINTER_DELETED;
    return nullptr;
  }
  return object;
}

bool ServerNameIsLocal(const WCHAR* serverName) { return !serverName || !*serverName; }

bool ValidKeyName(std::u16string_view name) {
  return !name.empty() && name.size() <= registry::kMaxKeyNameChars && name.find(u'\\') == std::u16string_view::npos;
}

std::u16string Text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

std::u16string_view BoundedView(const WCHAR* s, std::size_t max) {
  return s ? std::u16string_view(s, BoundedLength(s, max)) : std::u16string_view();
}

BOOL FailWith(LONG registryResult) {
  // Callers are already on a failure path, so a success code is replaced by a general error
  // instead of reporting failure with no reason.
  return Fail(registryResult == ERROR_SUCCESS ? ERROR_GEN_FAILURE : DWORD(registryResult), FALSE);
}

namespace {
constexpr std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }
}  // namespace

// Data fills the buffer from the end downwards while the fixed records sit at the front. The end
// is rounded down to a multiple of 8, so a size of 103 starts at 96.
Packer::Packer(BYTE* buffer, std::size_t size, std::size_t fixedBytes)
    : buffer_(buffer), end_(size & ~std::size_t(7)), needed_(Align8(fixedBytes)) {}

void* Packer::Place(const void* data, std::size_t bytes) {
  // Counted even when nothing is written, so the same calls also measure the size needed. With 20
  // fixed bytes and a buffer of 64, a 10-byte item moves needed_ from 24 to 40 and end_ from 64 to
  // 48.
  needed_ += Align8(bytes);
  if (!writing()) return nullptr;
  end_ -= Align8(bytes);  // stays above the records: the buffer holds needed() bytes
  std::memcpy(buffer_ + end_, data, bytes);
  return buffer_ + end_;
}

LPWSTR Packer::String(std::u16string_view text) {
  // A view need not be terminated; the copy supplies the zero that is packed along with the text.
  std::u16string copy(text);
  return static_cast<LPWSTR>(Place(copy.c_str(), (copy.size() + 1) * sizeof(WCHAR)));
}

LPWSTR Packer::MultiString(const std::vector<std::u16string>& texts) {
  if (texts.empty()) return nullptr;
  std::u16string all;
  for (auto& t : texts) (all += t) += u'\0';
  // The extra unit is the list's closing zero: "a" and "bc" become a, 0, b, c, 0, 0, which is 12
  // bytes.
  return static_cast<LPWSTR>(Place(all.c_str(), (all.size() + 1) * sizeof(WCHAR)));
}

void* Packer::Bytes(std::span<const BYTE> bytes) { return bytes.empty() ? nullptr : Place(bytes.data(), bytes.size()); }

}  // namespace tova::spooler

namespace tova::devmode {

std::size_t TotalSize(const void* devmode) {
  auto* p = static_cast<const BYTE*>(devmode);
  // Read byte by byte, low byte first, so the header may lie at any alignment. A declared size
  // below kHeaderBytes yields 0, which callers can tell from a real total.
  std::size_t size = p[kSizeOffset] | (std::size_t(p[kSizeOffset + 1]) << 8);
  std::size_t extra = p[kDriverExtraOffset] | (std::size_t(p[kDriverExtraOffset + 1]) << 8);
  return size < kHeaderBytes ? 0 : size + extra;
}

}  // namespace tova::devmode
