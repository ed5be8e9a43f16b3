// The log's byte layout (all big-endian):
//   header (32 bytes): magic 0x377F0682 or 0x377F0683 (low bit: checksum words are big-endian),
//     format version 3007000, page size, checkpoint sequence, salt 1, salt 2, checksum 1 and 2
//     of the first 24 bytes;
//   frames (24 bytes + one page each): page number, the database's size in pages after the
//     commit (0 in frames that do not end a transaction), salt 1 and 2 (those of the header in
//     frames of the log's current run), checksum 1 and 2 cumulative over the header and every
//     frame before (of each: its first 8 bytes and its page).
// The index ("-shm") begins with two equal copies of a 48-byte header in the host's byte order
// (version, unused, change counter, initialised flag, checksum order, page size, last committed
// frame, pages, frame checksum, the log's salts as stored in its header, and a checksum of the 40
// bytes before), followed by the count of frames copied into the database.
#include "registry/log_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tova/bytes.h"

namespace tova::registry {
namespace {

constexpr std::uint32_t kLogMagic = 0x377F0682;
constexpr std::uint32_t kLogVersion = 3007000;
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;

namespace log_header {
constexpr std::size_t kMagic = 0, kVersion = 4, kPageSize = 8, kSalts = 16, kSum0 = 24, kSum1 = 28;
}
namespace frame_header {
constexpr std::size_t kPage = 0, kCommitPages = 4, kSalts = 8, kSum0 = 16, kSum1 = 20;
}
namespace index_header {
constexpr std::size_t kBytes = 48;
constexpr std::size_t kVersion = 0, kInitialised = 12, kLastFrame = 16, kSalts = 32, kSum0 = 40, kSum1 = 44;
constexpr std::size_t kBackfilled = 2 * kBytes;  // frames copied into the database
constexpr std::size_t kRead = kBackfilled + 4;
}  // namespace index_header

std::uint32_t LoadHost32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The log's checksum: pairs of 32-bit words folded into two sums (n a multiple of 8).
struct Sum {
  std::uint32_t s0 = 0, s1 = 0;
  void Add(const std::uint8_t* p, std::size_t n, std::uint32_t (*load)(const std::uint8_t*)) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      s0 += load(p + i) + s1;
      s1 += load(p + i + 4) + s0;
    }
  }
  bool Is(std::uint32_t a, std::uint32_t b) const { return s0 == a && s1 == b; }
};

class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t Size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  }
  // Reads `n` bytes at `offset`; false when fewer are there.
  bool Read(std::uint8_t* out, std::size_t n, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, out + done, n - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += std::size_t(got);
    }
    return true;
  }

 private:
  int fd_;
};

// The page size in the database file's header; 0 when the file has no SQLite header.
std::uint32_t DatabasePageSize(const std::filesystem::path& file) {
  static constexpr char kMagic[16] = "SQLite format 3";
  std::uint8_t header[100];
  Fd fd(file);
  if (!fd.ok() || !fd.Read(header, sizeof header, 0) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return 0;
  const std::uint32_t size = LoadBe16(header + 16);
  return size == 1 ? 65536 : size;
}

struct Index {
  bool valid = false;
  std::uint32_t lastFrame = 0;   // frames committed to the log
  std::uint32_t backfilled = 0;  // of those, copied into the database
  std::uint8_t salts[8] = {};
};

Index ReadIndex(const std::filesystem::path& file) {
  namespace ix = index_header;
  Index index;
  std::uint8_t bytes[ix::kRead];
  Fd fd(file);
  if (!fd.ok() || !fd.Read(bytes, sizeof bytes, 0)) return index;
  const std::uint8_t* h = bytes;
  if (std::memcmp(h, h + ix::kBytes, ix::kBytes) != 0 || h[ix::kInitialised] == 0 ||
      LoadHost32(h + ix::kVersion) != kLogVersion)
    return index;
  Sum sum;
  sum.Add(h, ix::kSum0, LoadHost32);
  if (!sum.Is(LoadHost32(h + ix::kSum0), LoadHost32(h + ix::kSum1))) return index;
  index.valid = true;
  index.lastFrame = LoadHost32(h + ix::kLastFrame);
  index.backfilled = LoadHost32(h + ix::kBackfilled);
  std::memcpy(index.salts, h + ix::kSalts, sizeof index.salts);
  return index;
}

bool ValidPageSize(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

LogCheck CheckLog(const std::filesystem::path& file) {
  namespace lh = log_header;
  namespace fh = frame_header;
  auto logPath = file;
  logPath += "-wal";
  auto indexPath = file;
  indexPath += "-shm";
  LogCheck out;
  auto damaged = [&out](std::string what, std::uint64_t sound = 0) {
    out.damaged = true;
    out.damage = std::move(what);
    out.soundBytes = sound;
    return out;
  };
  const Index index = ReadIndex(indexPath);
  // The index counts committed frames of the log it was kept for (none just after a new run of
  // the log began).
  const bool indexed = index.valid && index.lastFrame > 0;

  Fd log(logPath);
  const std::uint64_t size = log.ok() ? log.Size() : 0;
  if (size == 0) {
    if (indexed && index.backfilled < index.lastFrame)
      return damaged("it is missing or empty, yet the database's index counts " + std::to_string(index.lastFrame) +
                     " committed frames in it, " + std::to_string(index.lastFrame - index.backfilled) +
                     " of them not yet copied into the database");
    return out;
  }
  std::uint8_t header[kLogHeader];
  if (size < kLogHeader || !log.Read(header, sizeof header, 0))
    return damaged("its header is cut short (" + std::to_string(size) + " bytes)");
  const std::uint32_t magic = LoadBe32(header + lh::kMagic);
  if ((magic & ~1u) != kLogMagic) return damaged("it is no SQLite log (its header lacks the log's magic number)");
  auto load = (magic & 1) ? LoadBe32 : LoadLe32;
  if (LoadBe32(header + lh::kVersion) != kLogVersion)
    return damaged("its header gives an unknown format version (" + std::to_string(LoadBe32(header + lh::kVersion)) +
                   ")");
  const std::uint32_t pageSize = LoadBe32(header + lh::kPageSize);
  if (!ValidPageSize(pageSize))
    return damaged("its header gives no valid page size (" + std::to_string(pageSize) + ")");
  Sum chain;
  chain.Add(header, lh::kSum0, load);
  if (!chain.Is(LoadBe32(header + lh::kSum0), LoadBe32(header + lh::kSum1)))
    return damaged("its header fails its checksum");
  if (const std::uint32_t dbPageSize = DatabasePageSize(file); dbPageSize != 0 && dbPageSize != pageSize)
    return damaged("it does not belong to the database: its pages are " + std::to_string(pageSize) +
                   " bytes, the database's " + std::to_string(dbPageSize));
  if (indexed && std::memcmp(index.salts, header + lh::kSalts, sizeof index.salts) != 0)
    return damaged("it does not belong to the database: its salts differ from those of the log whose " +
                   std::to_string(index.lastFrame) + " committed frames the database's index counts");

  // Frames are read in order. The readable run ends at the first frame that is not of the log's
  // current run or fails its checksum; SQLite keeps the committed part of that run. Past its end,
  // each frame is checked against the stored checksum of the frame before it: a commit there that
  // checks is a transaction SQLite would drop.
  const std::size_t frameBytes = kFrameHeader + pageSize;
  const std::uint64_t frames = (size - kLogHeader) / frameBytes;
  std::vector<std::uint8_t> frame(frameBytes);
  std::uint64_t readable = 0, committed = 0, laterCommit = 0;
  bool ended = false;
  std::uint32_t before0 = chain.s0, before1 = chain.s1;
  for (std::uint64_t i = 1; i <= frames; ++i) {
    if (!log.Read(frame.data(), frameBytes, kLogHeader + (i - 1) * frameBytes)) break;
    const std::uint8_t* f = frame.data();
    Sum sum{before0, before1};
    sum.Add(f, 8, load);
    sum.Add(f + kFrameHeader, pageSize, load);
    before0 = LoadBe32(f + fh::kSum0);
    before1 = LoadBe32(f + fh::kSum1);
    const bool sound = std::memcmp(f + fh::kSalts, header + lh::kSalts, 8) == 0 && LoadBe32(f + fh::kPage) != 0 &&
                       sum.Is(before0, before1);
    const bool commit = LoadBe32(f + fh::kCommitPages) != 0;
    if (!ended && sound) {
      readable = i;
      if (commit) committed = i;
    } else if (!ended) {
      ended = true;
    } else if (sound && commit) {
      laterCommit = i;
      break;
    }
  }
  // What can be kept as the log: its committed frames before the damage, unless the database
  // already holds later ones (their older pages from the log would then hide newer ones).
  const bool keepable = committed > 0 && !(indexed && index.backfilled > committed);
  const std::uint64_t sound = keepable ? kLogHeader + committed * frameBytes : 0;
  const std::string kept = "; the first " + std::to_string(committed) + " can be read";
  if (indexed && committed < index.lastFrame) {
    if (index.lastFrame > frames)
      return damaged("it is cut short: it holds " + std::to_string(frames) + " whole frames where " +
                         std::to_string(index.lastFrame) + " were committed" + kept,
                     sound);
    return damaged("frame " + std::to_string(readable + 1) + " cannot be read, and " + std::to_string(index.lastFrame) +
                       " frames were committed" + kept,
                   sound);
  }
  if (laterCommit)
    return damaged("frame " + std::to_string(readable + 1) +
                       " cannot be read, and committed frames follow it (as frame " + std::to_string(laterCommit) +
                       ")" + kept,
                   sound);
  return out;
}

}  // namespace tova::registry
