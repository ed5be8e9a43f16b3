// The language monitor NT 4.0 build (TOVM2LMN) as the spooler drives it, with the status manager,
// the engine, the port manager and the emulated printer all real: the pages that come out are the
// pages of the job stream, in the order the job asks for.
#include "lm_fixture.h"

namespace tova::lm::test {
namespace {

class LmPrint : public LmMachine {};

// A job stream written in odd-sized pieces (packets cut anywhere after the first 8 bytes, also inside
// a head) prints every
// page pixel for pixel, once, in order.
TEST_F(LmPrint, DirectModePagesPrintAsSent) {
  const auto pages = Pages(3);
  const auto printed = PrintJob(JobStreamOf(pages), {9, 1, 7, 3, 1000, 2, 65537, 5});
  ASSERT_EQ(printed.size(), 3u);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(printed[i].fault, "");
    EXPECT_EQ(printed[i].image.line_bytes, pages[i].line_bytes);
    EXPECT_EQ(printed[i].image.rows, pages[i].rows);
    EXPECT_EQ(WhichPage(printed[i].image, pages), int(i));
  }
}

}  // namespace
}  // namespace tova::lm::test
