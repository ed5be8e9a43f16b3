// Test fixtures of the engine manager: a fresh machine and the virtual clock per test, an engine
// object driven step by step on the test thread, and engines opened through the operation table
// with their status blocks collected.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/status_block.h"
#include "engine_object.h"
#include "peer_port.h"
#include "tova/test/machine.h"

namespace tova::engine::test {

using FlatBlock = FlatStatusBlockT<TChar>;
std::optional<FlatBlock> ReadFlat(std::span<const std::uint8_t> bytes);
TString T(std::string_view ascii);

class MachineTest : public tova::test::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The printer's "Printer Driver" value.
  void SetPrinterDriver(std::string_view printer, std::string_view driver);
  void SetPrinterValue(std::string_view subKey, std::string_view name, DWORD value);
};

// An engine object without threads, bound to its port as EMON_Open binds it: the test thread plays
// the engine thread and reads what the engine shows; it never sets the engine's state.
class DirectEngine {
 public:
  explicit DirectEngine(PeerPort& port, std::string_view portName = "USB001", void* context = nullptr);
  ~DirectEngine();
  DirectEngine(const DirectEngine&) = delete;
  DirectEngine& operator=(const DirectEngine&) = delete;

  // Runs `step` with the engine lock held.
  template <class F>
  auto Run(F&& step) {
    struct Hold {
      Engine& e;
      ~Hold() { e.Unlock(); }
    };
    e.Lock();
    Hold hold{e};
    return step(e);
  }
  void Poll() {
    Run([](Engine& x) { return x.PollOnce(); });
  }
  // What the engine shows, read under its lock.
  EngineFacts F() {
    return Run([](Engine& x) { return x.Facts(); });
  }
  // The block as it stands, flattened and read back.
  FlatBlock Flat();
  // The engine as a handle of the handle table (made on first use, closed with the object).
  HANDLE Handle();

 private:
  std::shared_ptr<Engine> owner_ = std::make_shared<Engine>();
  HANDLE handle_ = nullptr;

 public:
  Engine& e = *owner_;
};

// Engines opened through the operation table, with every status block they report.
class EngineTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Peers and ports that live until every engine of the test is closed.
  emulator::ProtocolPeer& NewPeer() { return peers_.emplace_back(); }
  PeerPort& NewPort(emulator::ProtocolPeer& peer, DWORD kind) { return ports_.emplace_back(peer, kind); }

  HANDLE Open(PeerPort& port, std::string_view portName = "USB001", std::string_view printer = "P1");
  void Close(HANDLE engine);
  // Waits (in virtual time) until a reported block satisfies `pred`; false after `timeoutMs`.
  // Only blocks from index `from` on count (BlockCount() taken before the change).
  bool WaitForBlock(const std::function<bool(const FlatBlock&)>& pred, std::size_t from = 0, DWORD timeoutMs = 20000);
  std::vector<FlatBlock> Blocks();
  std::size_t BlockCount();

  static int Callback(void* context, const Block* block);
  // Runs inside the callback, after the block was kept (on the notify thread).
  std::function<void(const Block&)> onBlock_;

  struct Context {
    EngineTest* self;
  };
  std::deque<Context> contexts_;
  std::deque<emulator::ProtocolPeer> peers_;
  std::deque<PeerPort> ports_;
  OperationTable table_{};
  std::vector<HANDLE> open_;
  std::mutex mutex_;
  std::vector<FlatBlock> blocks_;
};

}  // namespace tova::engine::test
