// The intermediate-stream writer `QPDrv`: holds back the QPINFO header and the document's first page
// start (and one small data frame) until the first sheet ends, a copy count changes or a larger data
// frame is written, and writes the page starts, sheet ends and gathered data frames.
#pragma once

#include <array>

#include "devdata.h"
#include "qpstream_format.h"
#include "resource.h"

namespace tova::driver {

// The QPINFO header of a document, from the device block.
qpstream::QpInfo QpInfoFields(const DEVDATA& d);

class QPDrv {
 public:
  enum class Release : DWORD { Done = 0, Header = 1, HeaderPage = 2, HeaderPageData = 3 };

  QPDrv(DEVDATA* pdev, const qpstream::QpInfo& info);

  // Kind 0 starts a page (held back while only the header is pending), kind 3 ends a sheet.
  bool Page(WORD value, WORD kind);
  // A new copy count: goes into a header still pending (which is then released) and into every later
  // sheet end.
  bool ChangeCopyCount(WORD copies);
  // The data frame of a resource other than a list, made of the entries (entry 0 its header), `size`
  // bytes in all; 0 writes nothing. One of at most kHeldSegmentBytes waits with a held page start.
  bool WriteGather(const FRAMEtag* list, WORD entries, DWORD size);
  static constexpr std::size_t kHeldSegmentBytes = 1024;

  Release state() const { return state_; }
  WORD copies() const { return copies_; }
  void MoveTo(DEVDATA* to) { pdev_ = to; }

 private:
  bool ReleaseDefer();

  qpstream::QpInfo info_;
  WORD copies_;
  WORD collate_;
  WORD pageKind_ = 0;
  Release state_ = Release::Header;
  WORD pendingValue_ = 0;
  DWORD pendingLength_ = 0;
  std::array<BYTE, qpstream::kHeadSize + kHeldSegmentBytes + 2 * kMaxFrameEntries> pending_{};  // a whole frame
  DEVDATA* pdev_;
};

}  // namespace tova::driver
