// A monitor table whose far side is the emulator's protocol side: what the port manager offers the
// engine, with counters and faults for the tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "build.h"
#include "emulator/protocol_peer.h"
#include "engine/port_control.h"

namespace tova::engine::test {

class PeerPort {
 public:
  PeerPort(emulator::ProtocolPeer& peer, DWORD kind);
  PeerPort(const PeerPort&) = delete;
  PeerPort& operator=(const PeerPort&) = delete;

  MonitorTable* Table() { return &table_; }
  HANDLE Handle() { return this; }
  emulator::ProtocolPeer& Peer() { return peer_; }
  DWORD Kind() const { return kind_; }

  // Observation.
  std::atomic<int> startDocs{0}, endDocs{0}, resets{0}, acquires{0}, releases{0}, infoGets{0}, infoSets{0};
  std::atomic<int> deviceIdReads{0};
  std::atomic<int> controls{0};  // every GetPrinterDataFromPort
  std::atomic<bool> docOpen{false};
  TString lastPrinter, lastDocument, lastOutputFile, lastDatatype;
  DWORD lastLevel = 0;

  // Faults and answers.
  std::atomic<unsigned> failStartDocs{0};
  std::atomic<DWORD> startDocError{ERROR_NOT_READY};
  std::atomic<bool> failDeviceId{false};
  std::atomic<DWORD> readDelay{0};      // each ReadPort first sleeps this long (a pending read)
  std::atomic<bool> zeroWrites{false};  // every WritePort of page records succeeds without taking a byte
  std::atomic<int> writes{0}, bursts{0}, headerLengths{0};
  std::vector<std::uint8_t> deviceIdBytes;  // answer to GET_DEVICE_ID instead of the peer's ID
  bool oneJobAtATime = false;               // the port manager's rule for kinds 4 and 6
  // Runs once, on the thread of the next WritePort, before the bytes reach the peer (the engine has
  // let go of its lock for the write). Set it while no engine thread writes.
  std::function<void()> beforeNextWrite;
  std::array<std::uint8_t, port::port_info::kSize> portInfo{};

 private:
  static BOOL StartDocPort(HANDLE port, TChar* printer, DWORD jobId, DWORD level, LPBYTE docInfo);
  static BOOL WritePort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD written);
  static BOOL ReadPort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read);
  static BOOL EndDocPort(HANDLE port);
  static BOOL GetPrinterDataFromPort(HANDLE port, DWORD controlId, TChar* valueName, TChar* in, DWORD inSize,
                                     TChar* out, DWORD outSize, LPDWORD returned);
  BOOL Control(DWORD controlId, const std::uint8_t* in, DWORD inSize, std::uint8_t* out, DWORD outSize,
               LPDWORD returned);

  emulator::ProtocolPeer& peer_;
  DWORD kind_;
  MonitorTable table_{};
  std::mutex mutex_;
};

}  // namespace tova::engine::test
