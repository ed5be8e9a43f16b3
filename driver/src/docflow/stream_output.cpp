// The NT 4.0 driver's page output: the intermediate stream. Job packets go out as command frames,
// resources and lists as data frames, bands as null-band and rendered-band frames, all through the
// device block's spool write buffer; the document's QPINFO header, page starts and sheet ends come
// from its stream writer (`QPDrv`), kept with the document's resource store so that a reset moves
// both together.
#include <algorithm>
#include <array>

#include "page_output.h"
#include "qpdrv.h"
#include "session.h"
#include "spool.h"

namespace tova::driver {

namespace qp = tova::qpstream;

namespace {

class StreamOutput final : public PageOutput {
 public:
  bool OpenDocument(DEVDATA*) const override { return true; }

  void StartDocument(DEVDATA* pdev) const override {
    if (Session* s = pdev->session) s->qp().Page(0, qp::kPageKindStart);
  }

  void EndDocument(DEVDATA* pdev) const override { SpoolFlush(pdev); }
  void DropDocument(DEVDATA*) const override {}
  void MoveDocument(DEVDATA*, DEVDATA*) const override {}

  bool Command(DEVDATA* pdev, std::span<const BYTE> packet) const override {
    // One buffered write, so the frame never straddles two writes of the stream.
    std::array<BYTE, qp::kHeadSize + 128> frame{};
    if (packet.size() + qp::kHeadSize > frame.size()) return false;
    qp::StoreHead(frame.data(), qp::QP_COMMAND, WORD(packet.size()));
    std::copy(packet.begin(), packet.end(), frame.begin() + qp::kHeadSize);
    return SpoolWrite(pdev, frame.data(), qp::kHeadSize + packet.size());
  }

  bool PageResource(DEVDATA* pdev, std::span<const FRAMEtag> segments, DWORD size) const override {
    Session* s = pdev->session;
    return s && s->qp().WriteGather(segments.data(), WORD(segments.size()), size);
  }

  bool BandObject(DEVDATA* pdev, std::span<const FRAMEtag> segments,
                  std::optional<qp::ListGeometry> geometry) const override {
    // The frame starts in an empty buffer: its head and class word go out in one write.
    if (!SpoolFlush(pdev)) return false;
    return qp::EncodeDataFrame(segments, geometry, [&](std::span<const std::uint8_t> piece) {
      return SpoolWrite(pdev, piece.data(), piece.size());
    });
  }

  bool NullBand(DEVDATA* pdev, WORD band, DWORD storedWidth, DWORD rows) const override {
    auto frame = qp::EncodeNullBand(band, storedWidth, rows);
    return SpoolWrite(pdev, frame.data(), frame.size());
  }

  bool RenderedBand(DEVDATA* pdev, WORD band) const override {
    auto frame = qp::EncodeRplWHeader(band);
    return SpoolWrite(pdev, frame.data(), frame.size());
  }

  bool SheetEnd(DEVDATA* pdev) const override {
    Session* s = pdev->session;
    return s && s->qp().Page(0, qp::kPageKindSheetEnd);
  }

  bool CopyCount(DEVDATA* pdev, WORD copies) const override {
    Session* s = pdev->session;
    return s && s->qp().ChangeCopyCount(copies);
  }

  bool Flush(DEVDATA* pdev) const override { return SpoolFlush(pdev); }
};

}  // namespace

const PageOutput& IntermediateStreamOutput() {
  static constexpr StreamOutput kOutput;
  return kOutput;
}

}  // namespace tova::driver
