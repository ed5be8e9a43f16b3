// The Windows 95/98/Me build (TOVM2LM): 8-bit names and the 13-slot table. Its status manager
// (TOVM2SM) is not built yet, so the monitor must refuse to start, cleanly and every time.
#include <gtest/gtest.h>

#include <cstring>

#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "win/monitor.h"

namespace {

using InitializeMonitorExA = BOOL (*)(LPSTR registryRoot, MONITOR_9X* monitor);

class Lm9x : public tova::test::MachineRootTest {};

TEST_F(Lm9x, WithoutItsStatusManagerItDoesNotStart) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    tova::test::Deliverable lm(u"TOVM2LM");
    ASSERT_TRUE(lm.loaded()) << lm.error();
    auto init = lm.Proc<InitializeMonitorExA>("InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    MONITOR_9X table{};
    char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
    EXPECT_FALSE(init(root, &table));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    const MONITOR_9X empty{};
    EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0);  // nothing handed out
    EXPECT_FALSE(init(root, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
