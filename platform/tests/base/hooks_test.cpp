// The hook lists lower areas offer to higher ones: hooks run in the order they were added, each once
// however often it was added, and a question stops at the first hook that answers it.
#include <gtest/gtest.h>

#include <string>

#include "tova/platform/base_hooks.h"

namespace {

std::string g_trace;
void First(char c) { g_trace += std::string("1") + c; }
void Second(char c) { g_trace += std::string("2") + c; }
void Third(char c) { g_trace += std::string("3") + c; }

TEST(HookList, RunsEachHookOnceInTheOrderAdded) {
  constinit static tova::HookList<void(char), 3> hooks;
  g_trace.clear();
  hooks.Run('a');
  EXPECT_EQ(g_trace, "") << "no hook yet";

  hooks.Add(Second);
  hooks.Add(First);
  hooks.Add(Second);  // again: no effect, and no slot taken
  hooks.Add(Third);   // fills the last slot
  hooks.Run('b');
  EXPECT_EQ(g_trace, "2b1b3b");
}

bool Declines(int) { return false; }
bool TakesEven(int n) { return n % 2 == 0; }
bool TakesAll(int) { return true; }

TEST(HookList, AnyStopsAtTheFirstHookThatAnswers) {
  tova::HookList<bool(int)> hooks;
  std::string asked;
  auto ask = [&](int n) {
    asked.clear();
    return hooks.Any([&](bool (*hook)(int)) {
      asked += hook == Declines ? "d" : hook == TakesEven ? "e" : "a";
      return hook(n);
    });
  };
  EXPECT_FALSE(ask(1)) << "an empty list answers nothing";

  hooks.Add(Declines);
  hooks.Add(TakesEven);
  EXPECT_FALSE(ask(3)) << "no hook takes an odd number yet";
  EXPECT_EQ(asked, "de");
  hooks.Add(TakesAll);
  EXPECT_TRUE(ask(2));
  EXPECT_EQ(asked, "de") << "the hook after the one that answered is not asked";
  EXPECT_TRUE(ask(3));
  EXPECT_EQ(asked, "dea");
}

}  // namespace
