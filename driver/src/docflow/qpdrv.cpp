// The intermediate-stream writer.
#include "qpdrv.h"

#include <cstring>

#include "spool.h"

namespace tova::driver {

namespace qp = tova::qpstream;

// Builds the stream's header from the device block and writes page starts, sheet ends and data
// frames through SpoolWrite, holding back the first output. The state goes from Header to
// HeaderPage at the first page start, and to HeaderPageData once one small data frame is held too.
// Whatever cannot be held first passes through ReleaseDefer, which sends the held parts in stream
// order and leaves the state at Done.
qp::QpInfo QpInfoFields(const DEVDATA& d) {
  WORD flags = 0;
  if (d.landscape) flags |= qp::qpinfo::FLAG_LANDSCAPE;
  if (d.collate) flags |= qp::qpinfo::FLAG_COLLATE;
  if (d.privateWord940 & 1) flags |= qp::qpinfo::FLAG_WORD940;
  return qp::QpInfo{.copies = d.copies,
                    .trayOrder1 = BYTE(d.trayOrder1),
                    .trayOrder2 = BYTE(d.trayOrder2),
                    .paperCode = BYTE(d.outputRow.printerCode),
                    .model = d.printerModel,
                    .flags = flags};
}

QPDrv::QPDrv(DEVDATA* pdev, const qp::QpInfo& info)
    : info_(info), copies_(info.copies), collate_((info.flags & qp::qpinfo::FLAG_COLLATE) ? 1 : 0), pdev_(pdev) {}

bool QPDrv::ReleaseDefer() {
  if (state_ == Release::Done) return true;
  // The header and its page start go out in one write, so a reader may skip both as one unit.
  std::array<BYTE, qp::qpinfo::kSizeWithPageStart> head{};
  auto info = qp::EncodeQpInfo(info_);
  std::memcpy(head.data(), info.data(), info.size());
  std::size_t length = info.size();
  // In the Header state no page start has been held, so the header goes out alone.
  if (state_ != Release::Header) {
    auto start = qp::EncodePageStart(pendingValue_);
    std::memcpy(head.data() + length, start.data(), start.size());
    length += start.size();
  }
  bool ok = SpoolWrite(pdev_, head.data(), length);
  if (ok && state_ == Release::HeaderPageData) ok = SpoolWrite(pdev_, pending_.data(), pendingLength_);
  // Done is set even when a write failed, so held bytes are not sent a second time.
  state_ = Release::Done;
  return ok;
}

bool QPDrv::Page(WORD value, WORD kind) {
  if (kind == qp::kPageKindStart && state_ == Release::Header) {
    pendingValue_ = kind;
    pageKind_ = kind;
    state_ = Release::HeaderPage;
    return true;
  }
  if (!ReleaseDefer()) return false;
  if (kind == qp::kPageKindStart) {
    pageKind_ = kind;
    auto frame = qp::EncodePageStart(kind);
    return SpoolWrite(pdev_, frame.data(), frame.size());
  }
  auto frame = qp::EncodePageEnd(qp::PageEndValue(copies_, collate_ != 0, pageKind_, BYTE(value)));
  return SpoolWrite(pdev_, frame.data(), frame.size());
}

bool QPDrv::ChangeCopyCount(WORD copies) {
  copies_ = copies;
  // Once the header is out, a new count reaches the stream only through copies_ at later sheet
  // ends.
  if (state_ == Release::Done) return true;
  info_.copies = copies;
  return ReleaseDefer();
}

bool QPDrv::WriteGather(const FRAMEtag* list, WORD entries, DWORD size) {
  if (size == 0) return true;
  const std::span<const FRAMEtag> segments(list, entries);
  // The limit counts segment bytes only; pending_ has extra room for the frame head and the length
  // words.
  if (state_ == Release::HeaderPage && size <= kHeldSegmentBytes) {
    // The whole frame waits in the pending buffer.
    std::size_t at = 0;
    const bool held = qp::EncodeDataFrame(segments, std::nullopt, [&](std::span<const std::uint8_t> piece) {
      // A piece that does not fit stops the encoding with the state still HeaderPage, so
      // ReleaseDefer ignores the partial copy and the frame is encoded again below.
      if (piece.size() > pending_.size() - at) return false;
      std::memcpy(pending_.data() + at, piece.data(), piece.size());
      at += piece.size();
      return true;
    });
    if (held) {
      pendingLength_ = DWORD(at);
      state_ = Release::HeaderPageData;
      return true;
    }
  }
  if (!ReleaseDefer()) return false;
  // A data frame starts in an empty buffer, so its head and class word lie within one write.
  if (!SpoolFlush(pdev_)) return false;
  return qp::EncodeDataFrame(segments, std::nullopt, [&](std::span<const std::uint8_t> piece) {
    return SpoolWrite(pdev_, piece.data(), piece.size());
  });
}

}  // namespace tova::driver
