// What the spooler service reads back from the spool folder (a job's record file, its data file and
// NEXTJOB), and the messages of its socket.
//
// Input: u8 mode, then the bytes.
//   mode % 4 == 0: the bytes are a record file (a reply body), decoded, encoded and decoded again;
//   mode % 4 == 1: the same for a request body;
//   mode % 4 == 2: the bytes are a data file, split into its writes and joined again;
//   mode % 4 == 3: a restart: {u8 job id, u16 record length, record bytes (mode bit 2: a record built
//     from them instead: u8 state, u8 status bits, the rest the document name), u16 data length, data
//     bytes, the rest NEXTJOB}; the files are read back as a restart reads them (the record as a
//     job's, the data file's writes, NEXTJOB). For the first restart input of the process and every
//     kServiceEvery-th after it, the files are also put in the spool folder and the service is
//     started in this process, asked for its jobs, and stopped: a start costs as much as a few
//     hundred other inputs, and an input given alone (a crash reproduced) always starts it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/spooler_service.h"

namespace {

namespace fs = std::filesystem;
namespace wire = tova::spooler::wire;

void RoundTripReply(std::span<const std::uint8_t> body) {
  const auto r = wire::DecodeReply(body);
  if (!r) return;
  const auto frame = wire::EncodeReply(*r);
  const auto again = wire::DecodeReply(std::span(frame).subspan(4));
  if (!again || !(*again == *r)) __builtin_trap();
}

void RoundTripRequest(std::span<const std::uint8_t> body) {
  const auto q = wire::DecodeRequest(body);
  if (!q) return;
  const auto frame = wire::EncodeRequest(*q);
  const auto again = wire::DecodeRequest(std::span(frame).subspan(4));
  if (!again || !(*again == *q)) __builtin_trap();
}

void DataFile(std::span<const std::uint8_t> file) {
  const auto writes = wire::DecodeDataFile(file);
  if (!writes) return;
  std::vector<std::uint8_t> joined;
  for (const auto& w : *writes) {
    tova::PutLe32(joined, std::uint32_t(w.size()));
    joined.insert(joined.end(), w.begin(), w.end());
  }
  if (!std::equal(joined.begin(), joined.end(), file.begin(), file.end())) __builtin_trap();
}

bool Take(std::span<const std::uint8_t>& in, std::span<const std::uint8_t>& out) {
  if (in.size() < 2) return false;
  const std::size_t n = std::min<std::size_t>(std::size_t(in[0] | in[1] << 8), in.size() - 2);
  out = in.subspan(2, n);
  in = in.subspan(2 + n);
  return true;
}

void Write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One request to the running service; false while it does not answer yet.
bool Ask(const wire::Request& q) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", tova::spooler::ServiceSocketPath().c_str());
  std::vector<std::uint8_t> body;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  wire::WriteAll(fd, wire::EncodeRequest(q)) && wire::ReadFrame(fd, body);
  ::close(fd);
  return ok;
}

constexpr unsigned kServiceEvery = 16;

// What a restart reads of the files through the decoders the service uses: the record file, the
// data file's writes, the next id.
void ReadAsRestart(std::span<const std::uint8_t> record, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> next) {
  RoundTripReply(record);
  DataFile(data);
  if (next.size() == 4) (void)tova::LoadLe32(next.data());
}

void Restart(std::uint8_t mode, std::span<const std::uint8_t> in) {
  static unsigned restarts = 0;
  const fs::path spool = tova::machine::MapPath(tova::machine::SpoolDirectory());
  if (in.empty()) return;
  const std::uint32_t id = in[0] % 8 + 1;
  in = in.subspan(1);
  std::span<const std::uint8_t> record, data;
  if (!Take(in, record) || !Take(in, data)) return;
  const std::string stem = std::to_string(id);
  std::vector<std::uint8_t> built;
  if (mode & 4) {
    wire::JobRecord j;
    j.id = id;
    j.printer = u"VX-20";
    j.user = u"fuzz";
    if (record.size() >= 2) {
      j.status = record[1];
      for (std::size_t i = 2; i < record.size(); ++i) j.document += char16_t(record[i]);
    }
    built = wire::EncodeReply({record.empty() ? 2u : record[0] % 5u, 0, {j}});
    record = std::span(built).subspan(4);
  }
  ReadAsRestart(record, data, in);
  if (restarts++ % kServiceEvery != 0) return;
  Write(spool / (stem + ".SHD"), record);
  Write(spool / (stem + ".SPL"), data);
  Write(spool / "NEXTJOB", in);
  Write(spool / "9.tmp", {});

  std::thread service([] { tova::spooler::RunService({}); });
  wire::Request q;
  q.op = wire::Op::EnumJobs;
  q.printer = u"VX-20";
  q.count = 100;
  while (!Ask(q)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  q.op = wire::Op::GetJob;
  q.jobId = id;
  (void)Ask(q);
  tova::spooler::StopService();
  service.join();
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(spool, ec)) fs::remove(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("spool_files");
  std::filesystem::create_directories(tova::machine::MapPath(tova::machine::SpoolDirectory()));
  if (size < 1 || size > 65536) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (mode % 4) {
    case 0: RoundTripReply(rest); break;
    case 1: RoundTripRequest(rest); break;
    case 2: DataFile(rest); break;
    default: Restart(mode, rest); break;
  }
  return 0;
}
