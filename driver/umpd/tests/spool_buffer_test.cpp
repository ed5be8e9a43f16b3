// The job's write buffer: buffering, direct writes in 4096-byte pieces, sticky failures, abort.
#include <gtest/gtest.h>

#include "support/umpd_support.h"
#include "umpd/spool_buffer.h"

namespace tova::umpd::test {
namespace {

TEST(SpoolBuffer, FullBufferStaysBufferedLargerDataGoesOutInPieces) {
  CaptureSink sink;
  std::atomic<bool> aborted{false};
  SpoolBuffer buf(sink, aborted);
  const Bytes a(4096, 1), b(4097, 2);
  ASSERT_TRUE(buf.Write(a));
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(buf.pending(), 4096u);
  ASSERT_TRUE(buf.Flush());
  ASSERT_TRUE(buf.Write(b));
  EXPECT_EQ(sink.writes, (std::vector<std::size_t>{4096, 4096, 1}));
  // Data that does not fit the space left flushes what is buffered, then goes out directly.
  ASSERT_TRUE(buf.Write(Bytes(10, 3)));
  ASSERT_TRUE(buf.Write(Bytes(4090, 4)));
  EXPECT_EQ(sink.writes, (std::vector<std::size_t>{4096, 4096, 1, 10, 4090}));
  EXPECT_EQ(buf.pending(), 0u);
  EXPECT_TRUE(buf.Flush());  // nothing buffered: no write
  EXPECT_EQ(sink.writes.size(), 5u);
  EXPECT_EQ(sink.bytes.size(), 4096u + 4097 + 10 + 4090);
}

TEST(SpoolBuffer, FailedOrShortWriteIsStickyAndEmptiesTheBuffer) {
  for (bool shortWrite : {false, true}) {
    CaptureSink sink;
    sink.failAfter = 2;
    sink.shortWrite = shortWrite;
    std::atomic<bool> aborted{false};
    SpoolBuffer buf(sink, aborted);
    ASSERT_TRUE(buf.Write(Bytes(5000, 1)));  // pieces of 4096 and 904
    EXPECT_FALSE(buf.failed());
    EXPECT_FALSE(buf.Write(Bytes(5000, 1)));
    EXPECT_TRUE(buf.failed());
    EXPECT_EQ(buf.error(), shortWrite ? DWORD(ERROR_WRITE_FAULT) : DWORD(ERROR_NOT_READY));
    const std::size_t writes = sink.writes.size();
    EXPECT_FALSE(buf.Write(Bytes(3, 1)));
    EXPECT_FALSE(buf.Flush());
    EXPECT_EQ(buf.pending(), 0u);
    EXPECT_EQ(sink.writes.size(), writes);
  }
}

TEST(SpoolBuffer, AfterAbortWritesSucceedAndNothingGoesOut) {
  CaptureSink sink;
  std::atomic<bool> aborted{false};
  SpoolBuffer buf(sink, aborted);
  ASSERT_TRUE(buf.Write(Bytes(100, 1)));
  aborted = true;
  EXPECT_TRUE(buf.Write(Bytes(9000, 1)));
  EXPECT_TRUE(buf.Flush());
  EXPECT_TRUE(sink.writes.empty());
}

}  // namespace
}  // namespace tova::umpd::test
