// The simulated parallel port's register file, its ECP FIFO engine and the test hooks.
#include "win/simport.h"

namespace tova::sim {
namespace {

// Read and Write both go through Access, which under lock_ waits at the Hold gate, performs the
// register access, records it when tracing, counts one bus cycle and steps the ECP FIFO once. FIFO
// time therefore advances only with bus accesses, not with the clock. The peripheral is asked for
// its lines and told of data and control writes under the lock, but its Deliver runs after the
// lock is released. Hold, WaitBlocked and Release let another thread stop accesses at the gate and
// wait until enough of them are there.
constexpr std::uint8_t kModeSpp = 0;
constexpr std::uint8_t kModePs2 = 1;
constexpr std::uint8_t kModeFifo = 2;
constexpr std::uint8_t kModeEcp = 3;

bool IsChipBase(std::uint32_t base) { return base == 0x140 || base == 0x540 || base == 0xD40; }

}  // namespace

ParallelPort::ParallelPort(PortConfig config) : config_(config), ecrModeField_(std::uint8_t(config.ecrMode & 7)) {}

// The ECR's place depends on the base: 0x378 puts it at 0x77A, while 0x140 puts it at 0x14E.
std::uint32_t ParallelPort::EcrOffset() const { return IsChipBase(config_.base) ? 0x0E : 0x402; }

bool ParallelPort::Decodes(std::uint32_t address) const {
  if (address < config_.base) return false;
  std::uint32_t offset = address - config_.base;
  std::uint32_t ecr = EcrOffset();
  // The last test covers the three registers from ecr - 2 to ecr. The check against the base above
  // keeps the subtraction from wrapping.
  return offset <= kControlOffset || offset == kChipOffset || (offset + 2 >= ecr && offset <= ecr);
}

bool ParallelPort::DataLinesAreInputs() const {
  if (!config_.bidirectional || (control_ & kCtlDirection) == 0) return false;
  if (!config_.hasEcr) return true;
  // With an ECR the direction bit alone is not enough: in the SPP and FIFO modes the port keeps
  // driving the data lines.
  return ecrModeField_ == kModePs2 || ecrModeField_ == kModeEcp;
}

void ParallelPort::GateLocked(std::unique_lock<std::mutex>& lock) {
  if (!held_) return;
  ++blocked_;
  // WaitBlocked sleeps on the same condition variable, so it must be woken after blocked_ has
  // grown. The wait below then gives up the lock, which Release needs.
  gateCv_.notify_all();
  gateCv_.wait(lock, [&] { return !held_; });
  --blocked_;
}

std::uint8_t ParallelPort::Read(std::uint32_t address) { return Access(address, 0, false); }

void ParallelPort::Write(std::uint32_t address, std::uint8_t value) { Access(address, value, true); }

std::uint8_t ParallelPort::Access(std::uint32_t address, std::uint8_t value, bool write) {
  std::shared_ptr<Peripheral> peripheral;
  {
    std::unique_lock lock(lock_);
    // Waiting comes first, so a held access has not yet changed a register, the trace or the cycle
    // count.
    GateLocked(lock);
    std::uint32_t offset = address - config_.base;
    if (write) {
      WriteLocked(offset, value);
    } else {
      value = ReadLocked(offset);
    }
    if (tracing_) trace_.push_back({offset, value, write});
    ++cycles_;
    // The access that queues a byte already counts for it: with ecpCyclesPerByte at 4, a byte put
    // into an empty FIFO is offered at the end of the third access after it.
    RunFifoLocked();
    // The copied pointer keeps the peripheral alive through Deliver even if Detach runs in
    // between.
    peripheral = peripheral_;
  }
  if (peripheral) peripheral->Deliver();
  return value;
}

std::uint8_t ParallelPort::ReadLocked(std::uint32_t offset) {
  std::uint32_t ecr = EcrOffset();
  switch (offset) {
    case kDataOffset:
      if (DataLinesAreInputs()) {
        if (!peripheral_) return 0xFF;
        PeripheralLines lines = peripheral_->Lines();
        return lines.drivesData ? lines.data : 0xFF;
      }
      return data_;
    case kStatusOffset: {
      // Nothing attached: every line floats high.
      if (!peripheral_) return PeripheralLines{.busy = true, .pError = true}.StatusRegister();
      std::uint8_t status = peripheral_->Lines().StatusRegister();
      // Called after the lines were captured, so whatever the peripheral changes here cannot alter
      // the status being returned.
      peripheral_->OnStatusSampled();
      return status;
    }
    case kControlOffset: {
      // Reads back the line levels of nStrobe, nAutoFd and nSelectIn (bits 0, 1 and 3 inverted
      // against the register), nInit as written, and bit 5 where the direction bit reads back.
      std::uint8_t mask = (config_.bidirectional && config_.directionReadable) ? 0x3F : 0x1F;
      // A register value of 0x0C reads back as 0xC7: 0x0C ^ 0x0B is 0x07, and the top two bits are
      // set in every read.
      return std::uint8_t(((control_ ^ 0x0B) & mask) | 0xC0);
    }
    case kChipOffset: return chip_;
    default: break;
  }
  if (!config_.hasEcr) return 0xFF;
  if (offset == ecr) {
    bool empty = fifo_.empty();
    bool full = fifo_.size() >= config_.fifoDepth;
    // The full and empty flags are worked out at each read. ECP mode with an empty FIFO and no low
    // bits set gives 0x61.
    return std::uint8_t((ecrModeField_ << 5) | ecrLow_ | (full ? 0x02 : 0) | (empty ? 0x01 : 0));
  }
  return offset == ecr - 1 ? 0x00 : 0xFF;  // configuration register B, or the FIFO read in forward direction
}

void ParallelPort::WriteLocked(std::uint32_t offset, std::uint8_t value) {
  std::uint32_t ecr = EcrOffset();
  switch (offset) {
    case kDataOffset:
      data_ = value;
      // The latch is updated even while the lines are inputs, but the peripheral is not told of
      // the byte then.
      if (!DataLinesAreInputs() && peripheral_) peripheral_->OnData(value);
      return;
    case kStatusOffset: return;
    case kControlOffset:
      control_ = config_.bidirectional ? value : std::uint8_t(value & ~kCtlDirection);
      if (peripheral_) peripheral_->OnControl(control_, DataLinesAreInputs() ? 0xFF : data_);
      return;
    case kChipOffset: chip_ = value; return;
    default: break;
  }
  if (!config_.hasEcr) return;
  if (offset == ecr) {
    std::uint8_t mode = value >> 5;
    bool supported =
        mode == kModeSpp || mode == kModePs2 || mode == kModeFifo || mode >= 6 || (mode == kModeEcp && config_.ecpMode);
    if (supported) {
      // Queued bytes survive a change between the FIFO and ECP modes; any other supported mode
      // drops them. An unsupported mode leaves both the mode and the queue alone.
      if (mode != kModeFifo && mode != kModeEcp) fifo_.clear();
      ecrModeField_ = mode;
    }
    // Taken even when the mode was refused. The mask leaves out bits 0 and 1, so a write cannot
    // set the full and empty flags.
    ecrLow_ = value & 0x1C;
    return;
  }
  if (offset == ecr - 2 && ecrModeField_ == kModeEcp) {
    if (fifo_.size() < config_.fifoDepth) {
      fifo_.push_back(value);
    } else {
      ++overruns_;
    }
  }
}

void ParallelPort::RunFifoLocked() {
  if (ecrModeField_ != kModeEcp || fifo_.empty() || DataLinesAreInputs()) {
    // The count restarts when the transfer stops, so a later byte gets its full number of cycles.
    fifoCycles_ = 0;
    return;
  }
  if (++fifoCycles_ < config_.ecpCyclesPerByte) return;
  fifoCycles_ = 0;
  // A byte leaves the queue only when the peripheral accepts it. Otherwise it stays in front and
  // is offered again after another ecpCyclesPerByte accesses.
  if (peripheral_ && peripheral_->OnEcpForward(fifo_.front(), false)) fifo_.erase(fifo_.begin());
}

void ParallelPort::Attach(std::shared_ptr<Peripheral> peripheral) {
  std::lock_guard g(lock_);
  peripheral_ = std::move(peripheral);
  if (peripheral_) peripheral_->OnControl(control_, data_);
}

void ParallelPort::Detach() {
  std::lock_guard g(lock_);
  peripheral_.reset();
}

void ParallelPort::StartTrace() {
  std::lock_guard g(lock_);
  tracing_ = true;
  trace_.clear();
}

std::vector<PortAccess> ParallelPort::StopTrace() {
  std::lock_guard g(lock_);
  tracing_ = false;
  // The moved-from vector needs no reset here because StartTrace clears it before recording again.
  return std::move(trace_);
}

// An access already past the gate completes its register work first, since it holds lock_; only
// later ones stop.
void ParallelPort::Hold() {
  std::lock_guard g(lock_);
  held_ = true;
}

void ParallelPort::Release() {
  std::lock_guard g(lock_);
  held_ = false;
  gateCv_.notify_all();
}

void ParallelPort::WaitBlocked(unsigned count) {
  std::unique_lock lock(lock_);
  gateCv_.wait(lock, [&] { return blocked_ >= count; });
}

std::uint64_t ParallelPort::BusCycles() const {
  std::lock_guard g(lock_);
  return cycles_;
}

std::uint8_t ParallelPort::ControlRegister() const {
  std::lock_guard g(lock_);
  return control_;
}

std::uint8_t ParallelPort::DataLatch() const {
  std::lock_guard g(lock_);
  return data_;
}

std::size_t ParallelPort::FifoLevel() const {
  std::lock_guard g(lock_);
  return fifo_.size();
}

std::uint64_t ParallelPort::FifoOverruns() const {
  std::lock_guard g(lock_);
  return overruns_;
}

}  // namespace tova::sim
