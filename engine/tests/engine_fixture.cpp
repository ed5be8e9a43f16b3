// Test fixtures of the engine manager.
#include "engine_fixture.h"

#include <atomic>

#include "engine_ops.h"
#include "settings.h"
#include "text.h"
#include "win/clock.h"
#include "win/handles.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace tova::engine::test {

namespace {

// The second parameter only selects the overload by its type. ReadFlat passes a null pointer of
// the build's block type, and it is not dereferenced.
[[maybe_unused]] std::optional<FlatStatusBlock> ReadAny(std::span<const std::uint8_t> b, const FlatStatusBlock*) {
  return ReadFlatStatusBlock(b);
}
[[maybe_unused]] std::optional<FlatStatusBlockA> ReadAny(std::span<const std::uint8_t> b, const FlatStatusBlockA*) {
  return ReadFlatStatusBlockA(b);
}

}  // namespace

std::optional<FlatBlock> ReadFlat(std::span<const std::uint8_t> bytes) {
  return ReadAny(bytes, static_cast<const FlatBlock*>(nullptr));
}

TString T(std::string_view ascii) { return Widen(ascii); }

void MachineTest::SetUp() {
  MachineRootTest::SetUp();
  // From here on Sleep and GetTickCount follow the virtual clock, so waits of many seconds in the
  // tests cost little real time.
  tova::clock::UseVirtualClock(1000000);
  // Open takes the model profile from this value; a printer without it is refused with
  // EMON_ERROR_NO_PROFILE.
  SetPrinterDriver("P1", "Zerak VX-20");
}

void MachineTest::TearDown() {
  tova::clock::UseRealClock();
  MachineRootTest::TearDown();
}

void MachineTest::SetPrinterDriver(std::string_view printer, std::string_view driver) {
  HKEY key = nullptr;
  std::u16string path = u"System\\CurrentControlSet\\control\\Print\\Printers\\" + tova::ToUtf16(printer);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string value = tova::ToUtf16(driver);
  // The size is in bytes and includes the terminator: "Zerak VX-20" has 11 characters, so (11 + 1)
  // * 2 = 24.
  RegSetValueExW(key, u"Printer Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 DWORD((value.size() + 1) * 2));
  RegCloseKey(key);
}

void MachineTest::SetPrinterValue(std::string_view subKey, std::string_view name, DWORD value) {
  ASSERT_TRUE(settings::WriteDword(HKEY_LOCAL_MACHINE, T(subKey), T(name), value));
}

// ---- DirectEngine -----------------------------------------------------------------------------------

DirectEngine::DirectEngine(PeerPort& port, std::string_view portName, void* context) {
  e.Bind(Widen(portName), port.Handle(), port.Table(), Widen("P1"), context, nullptr);
  e.LoadSettings();
  Run([](Engine& x) {
    x.ClassifyPort();
    return 0;
  });
}

DirectEngine::~DirectEngine() {
  if (handle_ != nullptr) tova::CloseHandleAs<Engine>(handle_);
}

HANDLE DirectEngine::Handle() {
  if (handle_ == nullptr) handle_ = tova::InsertHandle(owner_);
  return handle_;
}

FlatBlock DirectEngine::Flat() {
  // The block is flattened under the engine lock, and the bytes are then parsed without it.
  auto bytes = Run([](Engine& x) { return FlattenStatusBlock(x.CurrentBlock()); });
  auto flat = ReadFlat(bytes);
  EXPECT_TRUE(flat);
  // If the bytes cannot be read, the test has already failed above and gets an empty block instead
  // of an empty optional.
  return flat.value_or(FlatBlock{});
}

// ---- EngineTest -------------------------------------------------------------------------------------

void EngineTest::SetUp() {
  MachineTest::SetUp();
  FillOperationTable(table_);
}

void EngineTest::TearDown() {
  // Engines are closed before the ports they use are destroyed, and the ports before their peers.
  for (HANDLE h : open_) table_.Close(h);
  open_.clear();
  ports_.clear();
  peers_.clear();
  MachineTest::TearDown();
}

HANDLE EngineTest::Open(PeerPort& port, std::string_view portName, std::string_view printer) {
  HANDLE engine = nullptr;
  TString portText = Widen(portName), printerText = Widen(printer);
  // Every engine of a test gets its own context.
  void* context = &contexts_.emplace_back(Context{this});
  // The contexts sit in a deque, so adding one leaves the addresses held by earlier engines valid.
  if (!table_.Open(portText.c_str(), port.Handle(), port.Table(), &engine, context, Callback, printerText.c_str()))
    return nullptr;
  open_.push_back(engine);
  return engine;
}

void EngineTest::Close(HANDLE engine) {
  EXPECT_TRUE(table_.Close(engine));
  // Taken off the list so that TearDown does not close the handle a second time.
  std::erase(open_, engine);
}

// Keeps a flattened copy that owns its texts, because the block itself points into strings of the
// engine.
int EngineTest::Callback(void* context, const Block* block) {
  EngineTest* self = static_cast<Context*>(context)->self;
  auto flat = ReadFlat(FlattenStatusBlock(*block));
  {
    // The lock ends before the hook runs. A hook may block for long while the test thread reads
    // the blocks, and holding the mutex would stall both.
    std::lock_guard lock(self->mutex_);
    if (flat) self->blocks_.push_back(*flat);
  }
  if (self->onBlock_) self->onBlock_(*block);
  return 1;
}

bool EngineTest::WaitForBlock(const std::function<bool(const FlatBlock&)>& pred, std::size_t from, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The predicate runs with mutex_ held, so it must not call Blocks or BlockCount, which lock
      // the same mutex.
      for (std::size_t i = from; i < blocks_.size(); ++i)
        if (pred(blocks_[i])) return true;
    }
    // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 it gives
    // 32 ms. The blocks are scanned first, so even a timeout of 0 looks once.
    if (GetTickCount() - start > timeoutMs) return false;
    // Sleeps without the lock, so the callback can add blocks meanwhile.
    Sleep(50);
  }
}

std::vector<FlatBlock> EngineTest::Blocks() {
  // The returned copy is made before the lock is released.
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::size_t EngineTest::BlockCount() {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace tova::engine::test
