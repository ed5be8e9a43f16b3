// The job-stream side of the language monitor: packet assembly, job set-up, pages in engine memory
// or in spool files, and the replay orders.
#include "job_stream.h"

#include <algorithm>
#include <cstring>

#include "jobstream_format.h"
#include "tova/bytes.h"
#include "win/spooler_job.h"

namespace tova::lm {

namespace js = tova::jobstream;

namespace {

// Records the error for the caller and yields false, so a refusal fits in one return expression.
bool Failed(DWORD error) {
  tova::RecordError(error);
  return false;
}

// The three head fields of KVD_BeginJob: {u16 1, u16 24, u32 0xFADEDACE}.
bool IsJobHead(const std::uint8_t* p) {
  return LoadLe16(p) == js::KVD_BEGIN_JOB && LoadLe16(p + 2) == js::begin_job::kSize &&
         LoadLe32(p + js::begin_job::kMagic) == js::begin_job::kMagicValue;
}

// Only the values 2 and 3 count as two-sided; 0, 1 and anything else print one-sided.
bool TwoSided(std::uint32_t duplex) { return duplex == 2 || duplex == 3; }

}  // namespace

JobStream::JobStream(JobHost& host) : host_(host), packet_(kPacketBufferSize) {}

JobStream::~JobStream() { Close(); }

// A byte-wise state machine: states 1 and 2 take the packet's code, 4 and 5 its length, 6 the
// rest. State, cursor and partial packet live in members, so a packet may be split across writes
// at any byte.
bool JobStream::Write(const std::uint8_t* data, DWORD size, DWORD* written) {
  *written = 0;
  if (size == 0) return true;  // nothing arrived: not the document's first write either
  if (data == nullptr) return Failed(ERROR_INVALID_PARAMETER);
  if (firstWrite_) {
    firstWrite_ = false;
    // Judged once, on the first non-empty write. The size test must come first, because IsJobHead
    // reads the head's fields without a bounds check.
    foreign_ = size < js::begin_job::kSignatureSize || !IsJobHead(data);
  }
  if (foreign_) {
    *written = size;  // taken and dropped: nothing of it reaches the printer
    return Failed(ERROR_INVALID_DATA);
  }
  if (broken_) return Failed(ERROR_INVALID_DATA);
  std::size_t i = 0;
  // The state returns to 1 before the packet is handled, so after a refusal the next write starts
  // on a fresh packet. By then i is already past the packet's last byte, which makes *written
  // include it.
  auto handled = [&](std::size_t length) {
    state_ = 1;
    if (Packet(packet_.data(), length)) return true;
    *written = DWORD(i);
    return false;
  };
  while (i < size) {
    switch (state_) {
      case 1:
        packet_[0] = data[i++];
        state_ = 2;
        break;
      case 2:
        packet_[1] = data[i++];
        if (LoadLe16(packet_.data()) == 0) {
          if (!handled(2)) return false;  // a zero word is a record of its own
        } else {
          state_ = 4;
        }
        break;
      case 4:
        packet_[2] = data[i++];
        state_ = 5;
        break;
      case 5:
        packet_[3] = data[i++];
        length_ = LoadLe16(packet_.data() + js::kHeadLength);
        // The length counts the head itself. A smaller value would make length_ - cursor_ wrap
        // around in the body state.
        if (length_ < js::kHeadSize) {
          // Not a packet: the stream cannot be framed from here on.
          broken_ = true;
          state_ = 1;
          *written = DWORD(i);
          return Failed(ERROR_INVALID_DATA);
        }
        if (length_ == js::kHeadSize) {
          if (!handled(length_)) return false;
        } else {
          cursor_ = js::kHeadSize;
          state_ = 6;
        }
        break;
      default: {
        // With length_ 100, cursor_ 4 and 10 bytes left in this write, 10 are copied and the next
        // write continues at 14.
        const std::size_t take = std::min<std::size_t>(size - i, length_ - cursor_);
        std::memcpy(packet_.data() + cursor_, data + i, take);
        cursor_ += take;
        i += take;
        if (cursor_ == length_ && !handled(length_)) return false;
      }
    }
  }
  *written = size;
  return true;
}

bool JobStream::Packet(std::uint8_t* p, std::size_t n) {
  const std::uint16_t code = LoadLe16(p);
  // The zero word has no length field and matters only as page content; between pages it is
  // skipped.
  if (n == 2) return pageOpen_ ? AppendToPage(p, n) : true;
  switch (code) {
    case js::KVD_BEGIN_JOB:
      if (setUp_) return true;  // a job-start inside a set-up job changes nothing
      if (n < js::begin_job::kSize) return Failed(ERROR_INVALID_DATA);
      jobStarted_ = true;
      // Only kept here: the engine is set up at the first KVD_PAGE_INFO, so a job without pages
      // creates no files. A second job start before that replaces this one.
      beginJob_.assign(p, p + n);
      return true;
    case js::KVD_PAGE_INFO:
      if (!jobStarted_ || pageOpen_) return true;
      return OnPageInfo(p, n);
    case js::KVD_JC_END_PAGE:
      if (!pageOpen_) return true;
      return OnJCEndPage(p, n);
    case js::KVD_END_JOB: return OnEndJob();
    case js::KVD_BEGIN_PAGE:
      // Remembered for the blank page ReplayJob may have to build; the packet still goes into the
      // current page.
      if (pageOpen_) beginPage_.assign(p, p + n);
      [[fallthrough]];
    default: return pageOpen_ ? AppendToPage(p, n) : true;
  }
}

bool JobStream::OnPageInfo(std::uint8_t* p, std::size_t n) {
  if (n < js::page_info::kSize) return Failed(ERROR_INVALID_DATA);  // refused before it is patched
  if (!setUp_ && !SetUpJob()) return false;
  pageOpen_ = true;
  // Collated copies come from repeated passes in ReplayJob, so each buffer then asks for one copy;
  // otherwise the engine gets the full count. Patched before the packet is stored, so pageInfo_
  // and the page agree.
  StoreLe32(p + js::page_info::kCopies, collate_ ? 1 : copies_);
  if (LoadLe32(p + js::page_info::kFormNameEncoding) == 0) host_.ConvertFormName(p + js::page_info::kFormName);
  pageInfo_.assign(p, p + n);
  if (spool_) {
    std::uint8_t offset[4];
    // The data file's size before the append is where this page starts. Pages of 1000 and 500
    // bytes give the entries 0 and 1000, and OnEndJob adds 1500.
    StoreLe32(offset, std::uint32_t(data_->Size()));
    if (!index_->Append(offset, 4)) return false;
    return data_->Append(p, n);
  }
  GiveBackPage();  // a page the engine refused is not kept beside a new one
  page_ = static_cast<std::uint8_t*>(host_.Alloc(nullptr, kPageReserve, MEM_RESERVE | MEM_TOP_DOWN));
  pageLength_ = 0;
  if (page_ == nullptr || !AppendToPage(p, n)) {
    // With the page closed again, its remaining packets are skipped until the next KVD_PAGE_INFO.
    pageOpen_ = false;
    return false;
  }
  return true;
}

bool JobStream::AppendToPage(const std::uint8_t* p, std::size_t n) {
  if (spool_) return data_->Append(p, n);
  if (page_ == nullptr) return Failed(ERROR_NOT_ENOUGH_MEMORY);
  // Compared by subtraction, which cannot wrap because pageLength_ never exceeds the reserve.
  if (n > kPageReserve - pageLength_) return Failed(ERROR_NOT_ENOUGH_MEMORY);  // beyond the page's reserve
  if (host_.Alloc(page_ + pageLength_, n, MEM_COMMIT) == nullptr) return false;
  std::memcpy(page_ + pageLength_, p, n);
  pageLength_ += n;
  return true;
}

bool JobStream::OnJCEndPage(std::uint8_t* p, std::size_t n) {
  // Cleared before anything can fail, so the next page can open whatever happens to this one.
  pageOpen_ = false;
  if (spool_) return data_->Append(p, n);
  if (!AppendToPage(p, n)) return false;
  if (!host_.WritePage(page_, DWORD(pageLength_))) return false;  // stays ours until given back
  // The engine owns the buffer now; forgetting the pointer keeps GiveBackPage from freeing it.
  page_ = nullptr;
  pageLength_ = 0;
  const auto job = host_.ReadJob();
  // The total is used only once the spooler has finished spooling, as it may still grow before: 5
  // pages in 3 copies give 15.
  if (job && !(job->status & JOB_STATUS_SPOOLING) && job->totalPages != 0 && !(jobFlags_ & kJobNup))
    return host_.SetJobInfo(job->totalPages * copies_, true, nullptr);
  return true;
}

bool JobStream::OnEndJob() {
  jobStarted_ = false;
  if (!setUp_) return true;
  setUp_ = false;
  if (!spool_) return true;
  std::uint8_t end[4];
  StoreLe32(end, std::uint32_t(data_->Size()));
  if (!index_->Append(end, 4)) return false;
  return ReplayJob();
}

bool JobStream::SetUpJob() {
  const std::uint8_t* b = beginJob_.data();
  copies_ = std::max<std::uint32_t>(1, LoadLe32(b + js::begin_job::kCopies));
  // A single copy needs no collating, so it does not force spool mode by itself.
  collate_ = copies_ == 1 ? 0 : LoadLe32(b + js::begin_job::kCollate);
  duplex_ = LoadLe32(b + js::begin_job::kDuplex);
  jobFlags_ = LoadLe32(b + js::begin_job::kFeatures);
  // These orders need pages again or later than they arrive, so they wait for the job's end.
  // Uncollated copies alone stay in direct mode.
  spool_ = (jobFlags_ & kJobReverse) || collate_ != 0 || TwoSided(duplex_);
  DropSpoolFiles();  // of an earlier job of the same document
  if (spool_) {
    data_ = host_.CreateSpoolFile(u"QPT");
    index_ = data_ ? host_.CreateSpoolFile(u"QPP") : nullptr;
    if (!data_ || !index_) {
      DropSpoolFiles();
      return false;
    }
  }
  const auto job = host_.ReadJob();
  const auto queued = host_.PrinterQueued();
  bool ok;
  if (job && queued) {
    DWORD expected = 0;
    if (job->totalPages != 0 && *queued && !(jobFlags_ & kJobNup)) {
      // An odd count is rounded up for the blank back side: 5 pages in 2 copies give 6 * 2 = 12.
      const DWORD pages = TwoSided(duplex_) ? job->totalPages + (job->totalPages & 1) : job->totalPages;
      expected = pages * copies_;
    }
    ok = host_.SetJobInfo(expected, true, beginJob_.data());
  } else {
    ok = host_.SetJobInfo(0, false, beginJob_.data());
  }
  if (!ok) return false;
  // Set only after the engine accepted the job; after a failure the next KVD_PAGE_INFO tries the
  // set-up again.
  setUp_ = true;
  host_.SetJobActive(true);
  return true;
}

bool JobStream::PrepareOrder(DWORD expected) {
  // Read afresh because SetJobInfo passes on the job last read.
  const auto job = host_.ReadJob();
  return host_.SetJobInfo(expected, job.has_value(), nullptr);
}

bool JobStream::ReplayJob() {
  const std::uint64_t indexSize = index_->Size();
  if (indexSize < 4 || indexSize % 4 != 0 || indexSize > 0x40000000) return Failed(ERROR_INVALID_DATA);
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(indexSize));
  if (!index_->ReadAt(0, raw.data(), raw.size())) return false;
  // The last entry is the end mark, so page k, counted from 1, lies between index[k - 1] and
  // index[k].
  const std::size_t n = raw.size() / 4 - 1;
  std::vector<std::uint32_t> index(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    index[k] = LoadLe32(raw.data() + 4 * k);
    // Strictly rising offsets keep every page non-empty and its length from wrapping below zero.
    if (k > 0 && index[k] <= index[k - 1]) return Failed(ERROR_INVALID_DATA);
  }
  if (index[n] > data_->Size()) return Failed(ERROR_INVALID_DATA);
  auto send = [&](std::size_t k) { return SendBuffer(nullptr, index[k] - index[k - 1], data_.get(), index[k - 1]); };
  const std::uint32_t passes = collate_ ? copies_ : 1;

  if (TwoSided(duplex_)) {
    // For 5 pages even is 6: the odd pages 1, 3, 5 go out first, then blank, 4, 2. With collated
    // copies all passes of odd pages precede the even ones.
    const std::size_t even = n + (n & 1);
    if (!PrepareOrder(DWORD(even * copies_))) return false;
    for (std::uint32_t pass = 0; pass < passes; ++pass)
      for (std::size_t k = 1; k <= n; k += 2)
        if (!send(k)) return false;
    std::vector<std::uint8_t> blank;
    if (even > n) {
      // The last page's set-up without band data: the engine prints it as an empty sheet.
      blank = pageInfo_;
      // pageInfo_ already carries the patched copy count, so the blank sheet is repeated like its
      // neighbours.
      if (blank.size() >= js::page_info::kSize) StoreLe32(blank.data() + js::page_info::kBlankMode, 1);
      blank.insert(blank.end(), beginPage_.begin(), beginPage_.end());
      const auto endPage = js::EncodeHeadOnly(js::KVD_END_PAGE);
      const auto jcEnd = js::EncodeJCEndPage(0);
      blank.insert(blank.end(), endPage.begin(), endPage.end());
      blank.insert(blank.end(), jcEnd.begin(), jcEnd.end());
    }
    for (std::uint32_t pass = 0; pass < passes; ++pass)
      for (std::size_t j = even; j >= 2; j -= 2)
        if (!(j > n ? SendBuffer(blank.data(), blank.size(), nullptr, 0) : send(j))) return false;
    return true;
  }
  if (!PrepareOrder(DWORD(n * copies_))) return false;
  // Read only for one-sided jobs; the two-sided order above ignores the flag.
  const bool reverse = jobFlags_ & kJobReverse;
  for (std::uint32_t pass = 0; pass < passes; ++pass)
    for (std::size_t i = 1; i <= n; ++i)
      if (!send(reverse ? n + 1 - i : i)) return false;
  return true;
}

// Sends one page, copied from memory when from is null, else read from the spool file. On failure
// page_ stays held until the next GiveBackPage.
bool JobStream::SendBuffer(const std::uint8_t* bytes, std::size_t size, SpoolFile* from, std::uint64_t offset) {
  if (size == 0) return Failed(ERROR_INVALID_DATA);
  GiveBackPage();
  // A replayed page gets the reserve of a page built in direct mode: the engine completes pages in
  // place (a blank page's band data, re-packed chunks) and commits what that takes behind them.
  if (size > kPageReserve) return Failed(ERROR_INVALID_DATA);
  page_ = static_cast<std::uint8_t*>(host_.Alloc(nullptr, kPageReserve, MEM_RESERVE | MEM_TOP_DOWN));
  if (page_ == nullptr) return false;
  if (host_.Alloc(page_, size, MEM_COMMIT) == nullptr) return false;
  pageLength_ = size;
  if (from != nullptr) {
    if (!from->ReadAt(offset, page_, size)) return false;
  } else {
    std::memcpy(page_, bytes, size);
  }
  if (!host_.WritePage(page_, DWORD(size))) return false;
  page_ = nullptr;
  pageLength_ = 0;
  return true;
}

void JobStream::GiveBackPage() {
  if (page_ != nullptr) host_.Free(page_);
  page_ = nullptr;
  pageLength_ = 0;
}

void JobStream::DropSpoolFiles() {
  data_.reset();
  index_.reset();
}

// Can run more than once, as the destructor calls it again: everything released is also reset.
void JobStream::Close() {
  GiveBackPage();
  DropSpoolFiles();
  pageOpen_ = false;
  setUp_ = false;
  jobStarted_ = false;
}

}  // namespace tova::lm
