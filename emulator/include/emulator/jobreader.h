// The VX-20's reading of the printer job stream: checks the packets, their order and lengths, decodes
// every page's band data, assembles the page bitmaps and reports what it saw.
//
// Bytes may arrive in pieces of any size (the reader sits behind a port); the reader never trusts a
// length, count or field from the stream, and reports every fault with its byte offset instead of
// failing. Faults in the framing or order of packets end the reading; faults inside a page (band data,
// page setup, fields) mark that page as bad and reading goes on with the next packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/page_image.h"
#include "jobstream_format.h"

namespace tova::emulator {

enum class JobError : std::uint8_t {
  TruncatedPacket,     // the stream ends inside a packet
  BadLength,           // a length word below 4, or not the length of its kind
  UnknownKind,         // a packet kind the stream does not have
  NotAJobStream,       // the stream does not start with KVD_BeginJob {1, 24, 0xFADEDACE}
  OutOfOrder,          // a packet where the order of a job does not allow it
  BadField,            // a field holds a value the driver never writes
  BadPageSetup,        // line bytes or rows unusable, or larger than the paper or the printer
  BadBlock,            // a band data block that does not start with '@' or has an odd length
  BandCode,            // band data that do not decode
  BandBeyondPage,      // a band data block after the page's last row
  BlockOverflowsPage,  // a band data block whose rows run past the page's last row
  PageEndInData,       // the page-end code 'B' inside a band data block
  PageShort,           // the page ends before its last row (a sheet sent undrawn for want of memory aside)
  MissingEndJob,       // the stream ends without KVD_EndJob
  AfterEndJob,         // bytes after KVD_EndJob
};
std::string_view JobErrorName(JobError e);

struct Diagnostic {
  std::uint64_t offset = 0;  // stream offset of the offending byte or packet
  JobError error = JobError::OutOfOrder;
  std::string detail;
};

// The largest sheet the VX-20 feeds is 8.5 x 14 inches (the width of Letter and Legal, the length of
// Legal; custom forms stay within 215.9 x 355.6 mm): 5100 x 8400 dots at 600 dpi. A page it can hold
// has at most 640 bytes a line (5100 dots in whole 32-bit words) and 8400 rows at 600 dpi, half of
// each at 300 dpi.
inline constexpr std::uint32_t kMaxLineBytes600 = 640;
inline constexpr std::uint32_t kMaxRows600 = 8400;
inline constexpr std::uint32_t MaxLineBytes(unsigned dpi) {
  return dpi == 600 ? kMaxLineBytes600 : kMaxLineBytes600 / 2;
}
inline constexpr std::uint32_t MaxRows(unsigned dpi) { return dpi == 600 ? kMaxRows600 : kMaxRows600 / 2; }

struct JobOptions {
  // The page limits at 600 dpi; a 300 dpi page may have half as many line bytes and rows.
  std::uint32_t max_line_bytes = kMaxLineBytes600;
  std::uint32_t max_rows = kMaxRows600;
  bool keep_pages = true;          // keep each page's bitmap in pages()
  bool allow_short_pages = false;  // a page with fewer rows than announced is not an error
};

struct PageReport {
  std::size_t number = 0;    // sheets counted from 1 in stream order
  std::uint64_t offset = 0;  // of its KVD_PageInfo
  jobstream::PageInfo info;
  jobstream::BeginPage setup;
  std::uint32_t job_copies = 1;  // from the KVD_BeginJob in force
  std::size_t rows_decoded = 0;
  std::size_t blocks = 0;      // band data blocks, the page-end block not counted
  std::size_t band_bytes = 0;  // their data bytes
  std::uint8_t out_of_memory = 0;
  bool blank = false;     // a sheet marked blank (no band data)
  bool undrawn = false;   // sent without band data because the driver ran out of memory
  bool complete = false;  // its KVD_JCEndPage was read
  bool ok = true;         // no fault inside the page
};

struct JobReport {
  std::vector<jobstream::BeginJob> jobs;  // every KVD_BeginJob, in order
  std::vector<PageReport> pages;
  std::vector<Diagnostic> errors;
  std::uint64_t bytes = 0;
  bool ended = false;  // KVD_EndJob was read
  bool ok() const { return ended && errors.empty(); }
};

class JobReader {
 public:
  explicit JobReader(JobOptions options = {});
  ~JobReader();
  JobReader(const JobReader&) = delete;
  JobReader& operator=(const JobReader&) = delete;

  // Takes the next piece of the stream.
  void Feed(std::span<const std::uint8_t> bytes);
  // The stream has ended: reports a packet or a job left open.
  void Finish();

  // Called with each finished page (also one left open by Finish), before it is kept. A page whose
  // setup was refused has an empty image (no line bytes, no rows).
  void OnPage(std::function<void(const PageReport&, const PageImage&)> callback);

  const JobReport& report() const;
  // Images of the finished pages, in order (one per report().pages entry) when keep_pages is on.
  const std::vector<PageImage>& pages() const;
  std::vector<PageImage> TakePages();
  bool stopped() const;  // a framing or order fault ended the reading

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads a whole stream at once.
JobReport ReadJobStream(std::span<const std::uint8_t> stream, const JobOptions& options = {},
                        std::vector<PageImage>* pages = nullptr);

// What the reader saw, as text lines for people and test logs.
std::string FormatReport(const JobReport& report);

}  // namespace tova::emulator
