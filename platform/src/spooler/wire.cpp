// The service's wire format: frames, requests and replies (win/spooler_service.h). One reader for
// every message: each field read is bounded by the body, and the body must be used up exactly.
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

#include "tova/bytes.h"
#include "win/spooler_service.h"

namespace tova::spooler::wire {

namespace {

// Turns spooler requests and replies into little-endian frames and back, and moves them over a
// socket. An encoder opens a buffer with Begin, appends its fields and has Finish fill in the
// length; the peer's ReadFrame strips that length and passes the body to the matching decoder.
// Apart from the leading op code nothing names a field, so encoder and decoder must keep the same
// order and change together. Texts are cut to kMaxText units on writing because the Reader refuses
// longer ones.
void PutText(std::vector<std::uint8_t>& out, std::u16string_view s) {
  s = s.substr(0, kMaxText);
  PutLe32(out, std::uint32_t(s.size()));
  for (char16_t c : s) PutLe16(out, c);
}

void PutBlock(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  PutLe32(out, std::uint32_t(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutLe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  PutLe32(out, std::uint32_t(v));
  PutLe32(out, std::uint32_t(v >> 32));
}

// Starts a frame: room for the length, filled in by Finish.
std::vector<std::uint8_t> Begin(std::uint16_t op) {
  std::vector<std::uint8_t> out(4);
  PutLe16(out, op);
  return out;
}

std::vector<std::uint8_t> Finish(std::vector<std::uint8_t> out) {
  // The length leaves out its own four bytes: an EndPage frame is 6 bytes long and says 2.
  StoreLe32(out.data(), std::uint32_t(out.size() - 4));
  return out;
}

// Consumes the body front to back. A failed read may already have used up part of it, so the
// decoders give up at the first failure.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : r_(body) {}
  bool U16(std::uint16_t& v) { return r_.U16(v); }
  bool U32(std::uint32_t& v) { return r_.U32(v); }
  bool U64(std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!r_.U32(lo) || !r_.U32(hi)) return false;
    v = lo | (std::uint64_t(hi) << 32);
    return true;
  }
  bool Text(std::u16string& s) {
    std::uint32_t n = 0;
    // The count is in 16-bit units and is checked before the resize, so a false count cannot cause
    // a large allocation. With 7 bytes left, 3 units fit and a count of 4 fails.
    if (!r_.U32(n) || n > kMaxText || r_.remaining() / 2 < n) return false;
    s.resize(n);
    for (auto& c : s) {
      std::uint16_t u = 0;
      // Cannot fail, as the check above has made sure that all n units are there.
      r_.U16(u);
      c = char16_t(u);
    }
    return true;
  }
  bool Block(std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    std::span<const std::uint8_t> p;
    if (!r_.U32(n) || !r_.Take(n, p)) return false;
    bytes.assign(p.begin(), p.end());
    return true;
  }
  bool Done() const { return r_.empty(); }
  std::size_t remaining() const { return r_.remaining(); }

 private:
  LeReader r_;
};

}  // namespace

std::vector<std::uint8_t> EncodeRequest(const Request& q) {
  auto out = Begin(std::uint16_t(q.op));
  switch (q.op) {
    case Op::StartDoc:
      PutText(out, q.printer);
      PutText(out, q.document);
      PutText(out, q.outputFile);
      PutText(out, q.datatype);
      break;
    case Op::Write: PutBlock(out, q.data); break;
    case Op::EnumJobs:
      PutText(out, q.printer);
      PutLe32(out, q.first);
      PutLe32(out, q.count);
      break;
    case Op::GetJob:
      PutText(out, q.printer);
      PutLe32(out, q.jobId);
      break;
    case Op::SetJob:
      PutText(out, q.printer);
      PutLe32(out, q.jobId);
      PutLe32(out, q.command);
      break;
    case Op::SetJobInfo:
      PutText(out, q.printer);
      PutLe32(out, q.jobId);
      PutLe32(out, q.pagesPrinted);
      break;
    case Op::GetPrinterData:
      PutText(out, q.printer);
      PutText(out, q.valueName);
      // The same field that carries the number of jobs in EnumJobs.
      PutLe32(out, q.count);
      break;
    case Op::StartPage:
    case Op::EndPage:
    case Op::EndDoc:
    case Op::Abort: break;
  }
  return Finish(std::move(out));
}

std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBody) return std::nullopt;
  Reader r(body);
  std::uint16_t op = 0;
  if (!r.U16(op)) return std::nullopt;
  Request q;
  // Any 16-bit number can arrive here; values without a case end in the default branch below.
  q.op = Op(op);
  bool ok = false;
  switch (q.op) {
    case Op::StartDoc:
      // The && chain fixes the reading order and stops at the first field that fails.
      ok = r.Text(q.printer) && r.Text(q.document) && r.Text(q.outputFile) && r.Text(q.datatype);
      break;
    case Op::Write: ok = r.Block(q.data); break;
    case Op::EnumJobs: ok = r.Text(q.printer) && r.U32(q.first) && r.U32(q.count); break;
    case Op::GetJob: ok = r.Text(q.printer) && r.U32(q.jobId); break;
    case Op::SetJob: ok = r.Text(q.printer) && r.U32(q.jobId) && r.U32(q.command); break;
    case Op::SetJobInfo: ok = r.Text(q.printer) && r.U32(q.jobId) && r.U32(q.pagesPrinted); break;
    case Op::GetPrinterData: ok = r.Text(q.printer) && r.Text(q.valueName) && r.U32(q.count); break;
    case Op::StartPage:
    case Op::EndPage:
    case Op::EndDoc:
    case Op::Abort: ok = true; break;
    default: return std::nullopt;
  }
  // Leftover bytes make the request invalid, even when every field was read.
  if (!ok || !r.Done()) return std::nullopt;
  return q;
}

std::vector<std::uint8_t> EncodeReply(const Reply& a) {
  auto out = Begin(kReply);
  PutLe32(out, a.error);
  PutLe32(out, a.value);
  // The clipped number is also the one written, so the count matches the records that follow, and
  // DecodeReply accepts it.
  const std::size_t n = std::min<std::size_t>(a.jobs.size(), kMaxJobsPerReply);
  PutLe32(out, std::uint32_t(n));
  for (std::size_t i = 0; i < n; ++i) {
    const JobRecord& j = a.jobs[i];
    PutLe32(out, j.id);
    PutText(out, j.printer);
    PutText(out, j.user);
    PutText(out, j.document);
    PutText(out, j.datatype);
    PutLe32(out, j.status);
    PutLe32(out, j.position);
    PutLe32(out, j.pages);
    PutLe32(out, j.size);
    PutLe64(out, j.submitted);
    PutText(out, j.statusText);
    PutLe32(out, j.pagesPrinted);
  }
  // No flag marks this part: the decoder knows it is there because bytes remain after the last
  // job.
  if (a.data) {
    PutLe32(out, a.data->type);
    PutBlock(out, a.data->bytes);
  }
  return Finish(std::move(out));
}

std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBody) return std::nullopt;
  Reader r(body);
  std::uint16_t op = 0;
  std::uint32_t n = 0;
  Reply a;
  // The job count is checked before the loop, and jobs are added one by one as they decode, so the
  // count alone reserves no memory.
  if (!r.U16(op) || op != kReply || !r.U32(a.error) || !r.U32(a.value) || !r.U32(n) || n > kMaxJobsPerReply)
    return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    JobRecord j;
    if (!r.U32(j.id) || !r.Text(j.printer) || !r.Text(j.user) || !r.Text(j.document) || !r.Text(j.datatype) ||
        !r.U32(j.status) || !r.U32(j.position) || !r.U32(j.pages) || !r.U32(j.size) || !r.U64(j.submitted) ||
        !r.Text(j.statusText) || !r.U32(j.pagesPrinted))
      return std::nullopt;
    a.jobs.push_back(std::move(j));
  }
  if (!r.Done()) {
    PrinterData d;
    if (!r.U32(d.type) || !r.Block(d.bytes)) return std::nullopt;
    a.data = std::move(d);
  }
  // Checked again because bytes may still follow the data block.
  if (!r.Done()) return std::nullopt;
  return a;
}

namespace {

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t got = ::read(fd, p, n);
    // A signal before any data arrived is not a failure, so the read is retried. End of stream
    // returns 0 and fails, even halfway through a frame.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

}  // namespace

bool ReadFrame(int fd, std::vector<std::uint8_t>& body) {
  std::uint8_t prefix[4];
  if (!ReadAll(fd, prefix, 4)) return false;
  const std::uint32_t n = LoadLe32(prefix);
  // Checked before the resize, since the length comes from the peer. A length of 0 passes and
  // gives an empty body, which both decoders refuse for lack of an op code.
  if (n > kMaxFrameBody) return false;
  body.resize(n);
  return ReadAll(fd, body.data(), n);
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer shows up as an error return instead of a SIGPIPE that could
    // end the process.
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // A send may take only part: after 60 of 100 bytes the next round starts at byte 60 with 40
    // left.
    bytes = bytes.subspan(std::size_t(put));
  }
  return true;
}

}  // namespace tova::spooler::wire
