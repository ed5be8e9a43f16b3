// Named events shared by the processes of one machine root: the three events of a server program
// driven by another process, and the lifetime of a name.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tova/test/machine.h"
#include "win/sync.h"

extern char** environ;

namespace {

constexpr const char16_t* kStart = u"TOVM2SM_EVENT_RPC_START";
constexpr const char16_t* kTerminate = u"TOVM2SM_EVENT_RPC_TERMINATE";
constexpr const char16_t* kAck = u"TEST_EVENT_ACK";

// The child: opens the events the parent made, acknowledges every start, and ends on terminate with
// the number of starts as its exit code.
TEST(MachineEventChild, CountsStarts) {
  if (!std::getenv("TOVA_EVENT_CHILD")) GTEST_SKIP() << "run by MachineEvent.ServerDrivenByAnotherProcess";
  HANDLE start = OpenEventW(EVENT_ALL_ACCESS, FALSE, kStart);
  HANDLE terminate = OpenEventW(EVENT_ALL_ACCESS, FALSE, kTerminate);
  HANDLE ack = OpenEventW(EVENT_ALL_ACCESS, FALSE, kAck);
  if (!start || !terminate || !ack) std::_Exit(10);
  // A create of a name another process holds opens it.
  HANDLE again = CreateEventW(nullptr, FALSE, FALSE, kStart);
  if (!again || GetLastError() != ERROR_ALREADY_EXISTS) std::_Exit(11);
  CloseHandle(again);
  int starts = 0;
  for (;;) {
    const HANDLE both[2] = {start, terminate};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, 20000);
    if (r == WAIT_OBJECT_0) {
      ++starts;
      SetEvent(ack);
    } else if (r == WAIT_OBJECT_0 + 1) {
      std::_Exit(starts);
    } else {
      std::_Exit(20);
    }
  }
}

class MachineEvent : public tova::test::MachineRootTest {};

TEST_F(MachineEvent, ServerDrivenByAnotherProcess) {
  HANDLE start = CreateEventW(nullptr, FALSE, FALSE, kStart);
  HANDLE terminate = CreateEventW(nullptr, FALSE, FALSE, kTerminate);
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, kAck);
  ASSERT_TRUE(start && terminate && ack);
  EXPECT_TRUE(SetEvent(start));  // set before the child waits: the signal is kept

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TOVA_MACHINE=", 0) != 0) env.emplace_back(*e);
  env.push_back("TOVA_MACHINE=" + root_.string());
  env.push_back("TOVA_EVENT_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=MachineEventChild.CountsStarts";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

  EXPECT_EQ(WaitForSingleObject(ack, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(start));
  EXPECT_EQ(WaitForSingleObject(ack, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ack, 0), DWORD(WAIT_TIMEOUT)) << "auto reset: one signal, one release";
  EXPECT_TRUE(SetEvent(terminate));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);

  // The name lives while a process holds the event.
  for (HANDLE h : {start, terminate, ack}) CloseHandle(h);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, kStart), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, kStart);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), DWORD(WAIT_TIMEOUT)) << "a new event, not the old state";
  CloseHandle(fresh);
}

}  // namespace
