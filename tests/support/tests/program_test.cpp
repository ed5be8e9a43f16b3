// Programs run by tests: arguments reach the program as given (no shell between), the environment
// changes as asked, the output and the way the program ended come back.
#include "tova/test/program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "tova/test/machine.h"

namespace {

// Runs small real programs such as printf and sh, then checks their output, exit status and
// environment. RunProgram is tested on captured output, StartProgram together with WaitForProgram
// and ProgramEnded on a log file. The words used here would be changed or split if a shell read
// them.
TEST(RunProgram, ArgumentsReachTheProgramAsGiven) {
  const std::vector<std::string> words = {"it's", "two words", "$HOME", "`id`", "a\"b", ""};
  std::vector<std::string> args = {"printf", "[%s]\\n"};
  args.insert(args.end(), words.begin(), words.end());
  const auto run = tova::test::RunProgram(args);
  EXPECT_EQ(run.exit, 0);
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(run.output, expected);
}

TEST(RunProgram, EnvironmentIsChangedAsAsked) {
  // The child inherits this process's variables, so one is set to stay untouched, one to be
  // removed and one to be replaced.
  ASSERT_EQ(::setenv("TOVA_PROGRAM_TEST_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("TOVA_PROGRAM_TEST_GONE", "here", 1), 0);
  ASSERT_EQ(::setenv("TOVA_PROGRAM_TEST_SET", "old", 1), 0);
  // ${NAME-unset} gives "unset" only for a missing variable, not for an empty one, so this tells
  // removal from emptying.
  const auto run = tova::test::RunProgram(
      {"sh", "-c", "echo \"$TOVA_PROGRAM_TEST_KEPT ${TOVA_PROGRAM_TEST_GONE-unset} $TOVA_PROGRAM_TEST_SET\""},
      {"TOVA_PROGRAM_TEST_GONE", "TOVA_PROGRAM_TEST_SET=new"});
  EXPECT_EQ(run.output, "kept unset new\n");
  for (const char* name : {"TOVA_PROGRAM_TEST_KEPT", "TOVA_PROGRAM_TEST_GONE", "TOVA_PROGRAM_TEST_SET"})
    ::unsetenv(name);
}

// Standard output and error both come back; the exit status, or 128 and the signal's number.
TEST(RunProgram, OutputAndEnding) {
  struct Case {
    const char* script;
    int exit;
    const char* output;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"kill -TERM $$", 128 + 15, ""},
  };
  for (const auto& c : cases) {
    const auto run = tova::test::RunProgram({"sh", "-c", c.script});
    EXPECT_EQ(run.exit, c.exit) << c.script;
    EXPECT_EQ(run.output, c.output) << c.script;
  }
  // With no process started there is no status to decode, so the result is -1 rather than a
  // shell's 127.
  EXPECT_EQ(tova::test::RunProgram({"/nonexistent/program"}).exit, -1);
}

TEST(StartProgram, OutputGoesToTheLogAndTheExitStatusComesBack) {
  const auto folder = tova::test::FreshFolder("program-log");
  const auto log = folder / "log.txt";
  // The temporary stream closes at the end of the statement, so this line is in the file before
  // the child appends to it.
  std::ofstream(log) << "before\n";
  const pid_t pid = tova::test::StartProgram({"sh", "-c", "echo out; echo err >&2; exit 5"}, {}, log);
  ASSERT_GT(pid, 0);
  // Waiting first makes sure that the shell has written everything before the log is read.
  EXPECT_EQ(tova::test::WaitForProgram(pid), 5);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "before\nout\nerr\n");
  // The wait above collected the child, so waitpid no longer knows the pid and the answer is
  // nullopt.
  EXPECT_FALSE(tova::test::ProgramEnded(pid)) << "already waited for";
  std::filesystem::remove_all(folder);
}

}  // namespace
