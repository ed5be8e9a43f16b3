// The VX-20's parallel interface: an IEEE 1284 peripheral on the simulated port. It takes bytes in
// compatibility mode, negotiates nibble, ECP and the two fast modes (extensibility bytes 0x28 and
// 0x2C), answers the device ID in nibble mode, receives single handshaked bytes, ECP FIFO bursts
// and toggle-encoded fast bursts, sends reverse data in nibble, ECP and fast-mode cycles, and
// terminates back to compatibility mode. Received bytes go to a sink in arrival order.
//
// Line conventions of this device in a negotiated forward mode: idle and ready is BUSY, nAck, PError,
// Select and nFault high; a host strobe (nStrobe low, then high) is acknowledged by BUSY low, which
// the device holds until the host has sampled it and then raises again when it can take more data.
//
// Fast-mode bursts: after a strobe with the toggle seed on the data lines, every host bus cycle
// writes the lines; a byte d moves the lines from v to seed ^ v ^ d and holds them for the repeat
// count of bus cycles. The device samples once per bus cycle and reads the burst from its framing:
// the host sends a packet's head singly and bursts the rest, or bursts whole packets, so the burst
// ends on a packet end; the repeat count is the one under which the cycles read so. A burst that
// frames no packets is read with the repeat count of the link's last framed burst (before any, with
// the largest count that divides every run of unchanged lines) and counted in UnframedBursts().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/simport.h"

namespace tova::emulator {

// The device ID this printer reports (without its two length bytes).
inline constexpr std::string_view kVx20DeviceId = "MFG:Zerak;MDL:VX-20;CMD:TOVA;CLS:PRINTER;DES:Zerak VX-20;";

// Faults a test can inject; each makes the device stop answering at one step.
enum class PeripheralFault : std::uint8_t {
  None,
  NoNegotiation,     // ignores the negotiation request (nAck stays high)
  NoNegotiationAck,  // answers the request but never raises nAck after the strobe
  NotReady,          // never raises BUSY after a host strobe (stays busy with earlier data)
  NoStrobeAck,       // takes a strobe but never drops BUSY
  FifoStall,         // refuses every ECP FIFO byte
  NoTermination,     // ignores the termination request
  NoTurnToReverse,   // ignores the reverse request
  NoTurnToForward,   // ignores the end of a reverse request
  StallReverse,      // presents no reverse byte although data are queued
};

enum class PeripheralMode : std::uint8_t {
  Compatibility,
  Negotiating,  // between the request and the host's strobe release
  Rejected,     // a mode it does not support: waits for the termination
  Nibble,
  Forward,  // ECP or fast mode, forward direction
  Reverse,  // ECP or fast mode, reverse direction
  Terminating,
};

class Ieee1284Peripheral : public sim::Peripheral {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;

  Ieee1284Peripheral();

  // Where received bytes go (called without locks held, in arrival order).
  void SetSink(Sink sink);
  // Called on each nInit pulse, after every byte received before it has gone to the sink and before
  // any byte received after it (without locks held; only while a sink is set): the printer behind the
  // interface is reset too.
  void SetResetHandler(std::function<void()> handler);
  // The device ID without its length bytes; the length is added as two big-endian bytes.
  void SetDeviceId(std::string_view id);
  // The raw device-ID answer, length bytes included (for malformed IDs).
  void SetRawDeviceId(std::vector<std::uint8_t> raw);
  // Extensibility bytes answered as unsupported.
  void RejectRequest(std::uint8_t request);
  void SetFault(PeripheralFault fault);
  // Bytes for the host to read in the reverse direction (replies).
  void QueueReverse(std::span<const std::uint8_t> bytes);
  std::size_t ReverseQueued() const;

  // What the device has seen.
  std::vector<std::uint8_t> Received() const;  // all received bytes, also those handed to the sink
  void ClearReceived();
  PeripheralMode Mode() const;
  std::uint8_t NegotiatedRequest() const;  // extensibility byte of the current mode
  unsigned Resets() const;                 // nInit pulses seen
  unsigned Negotiations() const;
  unsigned UnframedBursts() const;  // toggle bursts whose framing gave no repeat count

  // sim::Peripheral
  void OnControl(std::uint8_t control, std::uint8_t dataLines) override;
  void OnData(std::uint8_t value) override;
  void OnStatusSampled() override;
  bool OnEcpForward(std::uint8_t value, bool command) override;
  sim::PeripheralLines Lines() const override;
  void Deliver() override;

 private:
  enum class Step : std::uint8_t {
    Idle,
    // negotiation
    WaitStrobe,
    WaitStrobeRelease,
    WaitHostAck,
    // compatibility
    CompatLatched,
    CompatAck,
    // forward
    StrobeLow,
    AckHeld,
    // nibble
    NibbleReady,
    NibblePresented,
    NibbleIdle,
    NibbleWaitIdle,
    // reverse
    ReversePresented,
    ReverseWaitHost,
    // termination
    TermWaitHostAck,
    TermWaitEnd,
  };

  void ResetLocked();
  void CompatIdleLocked();
  void ControlLocked(std::uint8_t control, std::uint8_t dataLines);
  void NegotiationLocked(std::uint8_t control, std::uint8_t dataLines);
  void DecideModeLocked();
  void StartTerminationLocked();
  void ForwardLocked(std::uint8_t control, std::uint8_t dataLines);
  void EndStrobeLocked();
  void DecodeBurstLocked();
  void NibbleLocked(std::uint8_t control);
  void PresentNibbleLocked();
  void ReverseLocked(std::uint8_t control);
  void PresentReverseLocked();
  void ReverseIdleLinesLocked();
  void ForwardReadyLocked();
  bool ReverseAvailableLocked() const;
  std::uint8_t PopReverseLocked();
  void ReceiveLocked(std::uint8_t value);
  bool Supports(std::uint8_t request) const;

  std::mutex deliverLock_;  // keeps deliveries in order; taken before lock_
  mutable std::mutex lock_;
  Sink sink_;
  std::vector<std::uint8_t> pending_;    // received, not yet handed to the sink
  std::vector<std::size_t> resetMarks_;  // nInit pulses not yet handed on, as positions in pending_
  std::function<void()> resetHandler_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> deviceIdAnswer_;
  std::deque<std::uint8_t> reverse_;
  std::deque<std::uint8_t> idStream_;  // the device-ID answer while a device-ID mode is negotiated
  std::set<std::uint8_t> rejected_;
  PeripheralFault fault_ = PeripheralFault::None;

  sim::PeripheralLines lines_;
  std::uint8_t control_ = 0x0C;
  PeripheralMode mode_ = PeripheralMode::Compatibility;
  Step step_ = Step::Idle;
  std::uint8_t request_ = 0;
  bool reverseFromId_ = false;
  unsigned resets_ = 0;
  unsigned negotiations_ = 0;

  // single bytes and bursts
  std::uint8_t strobeLines_ = 0;
  std::vector<std::uint8_t> burstCycles_;
  std::vector<std::uint8_t> singles_;  // bytes received singly since the last burst
  std::size_t repeat_ = 0;             // repeat count of the link's last framed toggle burst
  unsigned unframedBursts_ = 0;
  int nibbleIndex_ = 0;
  int cycleIndex_ = 0;  // fast-mode reverse cycle 0..2
};

}  // namespace tova::emulator
