// The simulated parallel port: an SPP/PS2/ECP register file (data, status, control, extended
// control register and ECP FIFO) whose far side is a peripheral model (the printer emulator's
// IEEE 1284 peripheral, or a scripted fake in tests).
//
// Time: the port counts bus cycles, one per register access. Under the layer's virtual clock each
// access costs `busCycleNs` of virtual time (the kernel area charges it in READ_PORT_UCHAR and
// WRITE_PORT_UCHAR), so a driver that polls a register sees time pass exactly as on a real ISA bus.
// The ECP FIFO drains on the bus clock: one byte every `ecpCyclesPerByte` accesses, while the
// peripheral accepts it.
//
// The control register reads back the line levels of nStrobe, nAutoFd and nSelectIn (bits 0, 1 and 3
// inverted against the value written), as the port chips the system's driver was written for do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tova::sim {

// Register offsets from the port base.
inline constexpr std::uint32_t kDataOffset = 0;
inline constexpr std::uint32_t kStatusOffset = 1;
inline constexpr std::uint32_t kControlOffset = 2;
inline constexpr std::uint32_t kChipOffset = 9;  // extra chip register of the 0x140/0x540/0xD40 ports

// Control register bits (register values, as written).
inline constexpr std::uint8_t kCtlStrobe = 0x01;     // 1: nStrobe low (HostClk)
inline constexpr std::uint8_t kCtlAutoFeed = 0x02;   // 1: nAutoFd low (HostBusy/HostAck)
inline constexpr std::uint8_t kCtlInit = 0x04;       // 0: nInit low (reset / reverse request)
inline constexpr std::uint8_t kCtlSelectIn = 0x08;   // 1: nSelectIn low (IEEE 1284 inactive)
inline constexpr std::uint8_t kCtlDirection = 0x20;  // 1: data lines are inputs

// The lines the peripheral drives, as levels (true = high).
struct PeripheralLines {
  bool busy = false;
  bool nAck = true;
  bool pError = false;
  bool select = true;
  bool nFault = true;
  std::uint8_t data = 0xFF;  // data lines when the peripheral drives them
  bool drivesData = false;

  // The status register as a host reads it (BUSY inverted, bits 0-2 read as 1).
  std::uint8_t StatusRegister() const {
    return std::uint8_t((busy ? 0 : 0x80) | (nAck ? 0x40 : 0) | (pError ? 0x20 : 0) | (select ? 0x10 : 0) |
                        (nFault ? 0x08 : 0) | 0x07);
  }
  // Line levels in the driver's normalised form: bit 7 BUSY, 6 nAck, 5 PError, 4 Select, 3 nFault.
  std::uint8_t Normalised() const { return std::uint8_t((StatusRegister() ^ 0x87) & 0xF8); }
};

// The far side of the cable. The port calls these with its own lock held; a peripheral keeps its
// own lock (taken after the port's) and never calls back into the port.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // The host wrote the control register; `dataLines` is what the host drives on the data lines.
  virtual void OnControl(std::uint8_t control, std::uint8_t dataLines) = 0;
  // The host wrote the data register while driving the data lines (one bus cycle).
  virtual void OnData(std::uint8_t value) = 0;
  // The host read the status register and saw `Lines()`.
  virtual void OnStatusSampled() {}
  // The port's ECP engine offers one forward byte with a hardware handshake; false: not taken now.
  virtual bool OnEcpForward(std::uint8_t value, bool command) = 0;
  virtual PeripheralLines Lines() const = 0;
  // Called after each access with no port lock held: hand received data on to its consumer.
  virtual void Deliver() {}
};

struct PortConfig {
  std::uint32_t base = 0x378;
  bool bidirectional = true;       // data lines can be inputs (control bit 5 works)
  bool directionReadable = true;   // control bit 5 reads back
  bool hasEcr = true;              // extended control register present
  bool ecpMode = true;             // ECR mode 011 (ECP) supported
  std::uint8_t ecrMode = 1;        // mode field of the ECR after reset (0..7)
  std::uint32_t busCycleNs = 500;  // virtual time per register access
  std::uint32_t ecpCyclesPerByte = 2;
  std::uint32_t fifoDepth = 16;
};

// One register access, for golden traces.
struct PortAccess {
  std::uint32_t offset;  // from the base (the ECR at its own offset, 0x402 or 0x0E)
  std::uint8_t value;
  bool write;
  bool operator==(const PortAccess&) const = default;
};

class ParallelPort {
 public:
  explicit ParallelPort(PortConfig config = {});
  ParallelPort(const ParallelPort&) = delete;
  ParallelPort& operator=(const ParallelPort&) = delete;

  const PortConfig& config() const { return config_; }
  // ECR address offset from the base: 0x0E for the bases 0x140, 0x540 and 0xD40, else 0x402.
  std::uint32_t EcrOffset() const;
  // True when `address` is one of this port's registers.
  bool Decodes(std::uint32_t address) const;

  std::uint8_t Read(std::uint32_t address);
  void Write(std::uint32_t address, std::uint8_t value);

  void Attach(std::shared_ptr<Peripheral> peripheral);
  void Detach();

  // Golden traces: while tracing, every access is recorded.
  void StartTrace();
  std::vector<PortAccess> StopTrace();

  // Test gate: while held, every access blocks (in wall time) until Release.
  void Hold();
  void Release();
  // Waits (wall time) until at least `count` threads are blocked at the gate.
  void WaitBlocked(unsigned count);

  std::uint64_t BusCycles() const;
  // Host-side state, for tests.
  std::uint8_t ControlRegister() const;
  std::uint8_t DataLatch() const;
  std::size_t FifoLevel() const;
  // Bytes written to a full FIFO (lost) since the port was made.
  std::uint64_t FifoOverruns() const;

 private:
  // One register access: the gate, the register, the trace, one bus cycle and the FIFO, then the
  // peripheral's delivery outside the lock. Returns the value read (or written).
  std::uint8_t Access(std::uint32_t address, std::uint8_t value, bool write);
  void GateLocked(std::unique_lock<std::mutex>& lock);
  void RunFifoLocked();
  std::uint8_t ReadLocked(std::uint32_t offset);
  void WriteLocked(std::uint32_t offset, std::uint8_t value);
  bool DataLinesAreInputs() const;

  const PortConfig config_;
  mutable std::mutex lock_;
  std::condition_variable gateCv_;
  bool held_ = false;
  unsigned blocked_ = 0;
  std::shared_ptr<Peripheral> peripheral_;
  std::uint8_t data_ = 0;
  std::uint8_t control_ = 0x0C;
  std::uint8_t ecrLow_ = 0;  // bits 4-2 of the ECR as written
  std::uint8_t ecrModeField_;
  std::uint8_t chip_ = 0;
  std::vector<std::uint8_t> fifo_;
  std::uint32_t fifoCycles_ = 0;
  std::uint64_t overruns_ = 0;
  std::uint64_t cycles_ = 0;
  bool tracing_ = false;
  std::vector<PortAccess> trace_;
};

}  // namespace tova::sim
