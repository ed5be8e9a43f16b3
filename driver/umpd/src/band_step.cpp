// The job block's bands: keeping resources and lists, and the band step that writes them to the
// renderer, renders the band into a new bitmap and compresses it.
#include <string>
#include <utility>

#include "bandcode.h"
#include "job_block_p.h"
#include "jobstream_format.h"
#include "qpstream_format.h"
#include "renderer/rpl_format.h"
#include "umpd/job_block.h"

namespace tova::umpd {

namespace js = tova::jobstream;
namespace qp = tova::qpstream;
namespace bc = tova::bandcode;

namespace {

using Shape = JobBlock::ListShape;

Shape ShapeOfHeader(const std::uint8_t* header, std::uint32_t width, std::uint32_t height) {
  Shape s;
  s.width = width;
  s.height = height;
  s.firstRow = tova::LoadBe16(header + rpl::kRplFirstRow);
  s.lastRow = tova::LoadBe16(header + rpl::kRplLastRow);
  s.slot = std::uint16_t(tova::LoadBe32(header + rpl::kHdrUid));
  return s;
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

JobStatus JobBlock::CheckList(std::uint16_t band, const ListShape& shape) {
  const std::string what = "list of band " + Num(band);
  if (shape.width == 0 || shape.width > 8 * bc::kMaxLineBytes) return Bad(what + ": band width " + Num(shape.width));
  if (shape.height == 0 || shape.height > kMaxBandRows) return Bad(what + ": band height " + Num(shape.height));
  if (shape.firstRow > shape.lastRow || shape.rows() > shape.height)
    return Bad(what + ": rows " + Num(shape.firstRow) + " to " + Num(shape.lastRow) + " in a band of " +
               Num(shape.height));
  if (!sheet_.known) return Bad(what + " outside a page");
  if (js::LineBytes(shape.width) != sheet_.lineBytes)
    return Bad(what + ": " + Num(js::LineBytes(shape.width)) + " bytes per line on a page of " + Num(sheet_.lineBytes));
  return JobStatus::Ok;
}

JobStatus JobBlock::TakeObject(BlockRef body) {
  if (fault_.status != JobStatus::Ok || !body) return fault_.status;
  qp::DataError error = qp::DataError::None;
  const auto frame = qp::DecodeDataFrame(body.bytes(), &error);
  if (!frame) return Bad("data frame: " + std::string(qp::DataErrorText(error)));
  if (!(frame->flag & qp::data::FLAG_KEEP)) return JobStatus::Ok;
  const std::uint16_t band = frame->band();
  if (band >= kBands) return Bad("object of band " + Num(band));
  if (aborted()) return JobStatus::Ok;
  const std::uint8_t flag = frame->flag;
  body.data()[qp::data::kFlag] = 0;  // the renderer takes only a class word without flags
  if (frame->cls == qp::kClassList) {
    const Shape shape = ShapeOfHeader(frame->segments[0].data(), frame->bandWidth, frame->bandHeight);
    if (CheckList(band, shape) != JobStatus::Ok) return fault_.status;
    StoreList(band, std::move(body), flag, shape);
  } else {
    StoreResource(band, std::move(body));
  }
  return mark_ >= 0 ? BandStep(std::uint16_t(mark_)) : fault_.status;
}

JobStatus JobBlock::LostObject(std::span<const std::uint8_t> lead) {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  if (lead.size() < rpl::kResourceHeaderSize) return Bad("data frame shorter than a resource header");
  const std::uint8_t flag = lead[qp::data::kFlag];
  const std::uint8_t cls = lead[qp::data::kClass];
  if (!(flag & qp::data::FLAG_KEEP)) return JobStatus::Ok;
  if (qp::HeaderSizeOfClass(cls) == 0) return Bad("data frame of class " + Num(cls));
  const std::uint16_t band = tova::LoadBe16(lead.data() + rpl::kHdrUid);
  if (band >= kBands) return Bad("object of band " + Num(band));
  if (aborted()) return JobStatus::Ok;
  sheet_.outOfMemory = true;
  if (cls != qp::kClassList) return JobStatus::Ok;  // what needs the resource is drawn without it
  const std::size_t geometry = qp::HeaderSizeOfClass(qp::kClassList);
  if (lead.size() < geometry + qp::data::kRplGeometrySize) return Bad("list frame without band geometry");
  const Shape shape =
      ShapeOfHeader(lead.data(), LoadLe32(lead.data() + geometry), LoadLe32(lead.data() + geometry + 4));
  if (CheckList(band, shape) != JobStatus::Ok) return fault_.status;
  bands_[band].list.reset();
  records_[band].listRows = std::uint16_t(shape.rows());
  records_[band].slot = shape.slot;
  if (mark_ == band) mark_ = -1;
  if (flag & qp::data::FLAG_RENDER_NOW) return SendBlankBand(band, sheet_.lineBytes, shape.rows(), true);
  return JobStatus::Ok;
}

void JobBlock::StoreResource(std::uint16_t band, BlockRef body) {
  body.data()[0] = body.data()[1] = 0;  // the renderer indexes resources by the whole uid
  BandTable& t = bands_[band];
  if (t.count == kResourcesPerBand) {
    // A full table hands its resources to the renderer now; they are only stored there until a list
    // of the band selects them.
    if (OpenRendererHandle()) {
      RendererLock lock(*lock_);
      WriteResources(band);
    } else {
      ClearBand(band);
    }
  }
  t.resources[t.count++] = std::move(body);
}

void JobBlock::StoreList(std::uint16_t band, BlockRef body, std::uint8_t flag, const ListShape& shape) {
  bands_[band].list = std::move(body);
  BandRecord& r = records_[band];
  r.listRows = std::uint16_t(shape.rows());
  r.slot = shape.slot;
  mark_ = band;
  compress_ = (flag & qp::data::FLAG_RENDER_NOW) != 0;
}

// Writes the band's stored resources to the renderer; those it keeps are held until their uid is
// written again or the handle closes. Without a handle they are dropped.
void JobBlock::WriteResources(std::uint16_t band) {
  BandTable& t = bands_[band];
  for (std::size_t i = 0; i < t.count; ++i) {
    BlockRef body = std::move(t.resources[i]);
    if (!handle_) continue;
    if (!WriteObject(body)) {
      sheet_.outOfMemory = true;  // what selects it is drawn without it
      continue;
    }
    const std::uint32_t uid = tova::LoadBe32(body.data() + rpl::kHdrUid);
    if (uid < held_.size()) held_[uid] = std::move(body);
  }
  t.count = 0;
}

// ReBuildFrame and uiHREWrite: the object as gather entries over its own block (the list's band
// geometry stays out). True when the renderer took it.
bool JobBlock::WriteObject(const BlockRef& body) {
  const auto frame = qp::DecodeDataFrame(body.bytes());
  return frame && WriteFrame(*frame);
}

bool JobBlock::WriteFrame(const qp::DataFrame& frame) {
  gather_.resize(frame.segments.size());
  for (std::size_t i = 0; i < gather_.size(); ++i)
    gather_[i] = FRAMEtag{0, WORD(frame.segments[i].size()), frame.segments[i].data()};
  return entries_.write(handle_, gather_.data(), UINT(gather_.size())) == HRE_OK;
}

// SetBmHeader and SetHreBitmapFrame: the band's earlier rendering becomes bitmap resource `slot`,
// which the new list's redraw prelude draws first.
void JobBlock::WriteBandBitmap(BandRecord& r) {
  const std::size_t bits = std::size_t(r.lineBytes) * r.height;
  if (r.slot >= held_.size() || bits > 0xFFFF || r.width > 0xFFFF) {
    sheet_.outOfMemory = true;  // no resource holds it: the band loses what was drawn before
    return;
  }
  std::uint8_t* h = r.bitmap.data();
  tova::StoreBe32(h + rpl::kHdrUid, r.slot);
  tova::StoreBe16(h + rpl::kHdrFlags, std::uint16_t(rpl::ResourceClass::Bitmap));
  h[rpl::kBmMarker] = r.state;
  h[rpl::kBmSkip] = 0;
  tova::StoreBe16(h + rpl::kBmHeight, std::uint16_t(r.height));
  tova::StoreBe16(h + rpl::kBmWidth, std::uint16_t(r.width));
  const FRAMEtag frames[2] = {{0, WORD(kBandBitmapHeader), h}, {0, WORD(bits), h + kBandBitmapHeader}};
  if (entries_.write(handle_, frames, 2) == HRE_OK)
    held_[r.slot] = r.bitmap;
  else
    sheet_.outOfMemory = true;  // the band loses what was drawn before
}

// Renders the band's list into a new zeroed bitmap (SetupBitmapHeaderForHreRpl, uiHREWrite,
// uiHREExecute). False when the bitmap cannot be allocated (the list is dropped) or the renderer
// refuses the list (the list stays). Runs under the renderer lock.
bool JobBlock::RenderList(std::uint16_t band, BandRecord& r) {
  BlockRef& list = bands_[band].list;
  const auto frame = qp::DecodeDataFrame(list.bytes());
  if (!frame) return false;
  const Shape shape = ShapeOfHeader(frame->segments[0].data(), frame->bandWidth, frame->bandHeight);
  if (r.bitmap) WriteBandBitmap(r);
  const std::uint32_t lineBytes = js::LineBytes(shape.width);
  BlockRef bitmap = BlockRef::Allocate(kBandBitmapHeader + std::size_t(lineBytes) * shape.height, true);
  if (!bitmap) {
    list.reset();
    return false;
  }
  if (!WriteFrame(*frame)) return false;
  const BITMAP bm{0, LONG(shape.width), LONG(shape.height), LONG(lineBytes), 1, 1, bitmap.data() + kBandBitmapHeader};
  RECT out{};
  if (entries_.execute(handle_, &bm, &out) != HRE_EXECUTED) {
    sheet_.outOfMemory = true;
    CloseRendererHandle();  // drops anything it kept queued
  }
  list.reset();
  r.bitmap = std::move(bitmap);
  r.width = shape.width;
  r.height = shape.height;
  r.lineBytes = lineBytes;
  r.bitmapRows = std::uint16_t(shape.rows());
  return true;
}

// GetHreBitmap: writes the band's stored resources and, when it has a list, renders it; with the
// render-now flag the new bitmap is compressed into the job stream and freed. A band to print that
// cannot be rendered goes out blank.
JobStatus JobBlock::BandStep(std::uint16_t band) {
  const bool compress = std::exchange(compress_, false);
  mark_ = -1;
  BandRecord& r = records_[band];
  const bool hasList = bool(bands_[band].list);
  if (aborted()) {
    ClearBand(band);
    return JobStatus::Ok;
  }
  if (!OpenRendererHandle()) {
    ClearBand(band);
    if (hasList && compress) return SendBlankBand(band, sheet_.lineBytes, r.listRows, entries_.complete());
    return fault_.status;
  }
  bool rendered = false;
  {
    RendererLock lock(*lock_);
    WriteResources(band);
    if (hasList) rendered = RenderList(band, r);
  }
  if (!hasList) return fault_.status;
  if (!rendered) {
    sheet_.outOfMemory = true;
    if (!compress) return fault_.status;
    bands_[band].list.reset();
    return SendBlankBand(band, sheet_.lineBytes, r.listRows, true);
  }
  if (!compress) {
    // The mark stays: the next kept frame writes the band's newly stored resources at once.
    mark_ = band;
    return fault_.status;
  }
  r.state = 4;
  BlockRef bitmap = std::move(r.bitmap);
  return SendBand(band, bitmap.data() + kBandBitmapHeader, r.lineBytes, r.bitmapRows);
}

}  // namespace tova::umpd
