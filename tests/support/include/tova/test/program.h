// Programs that tests run as separate processes (the CLI, the services, test servers): started
// without a shell, their output kept, waited for with a bound past which a program counts as hung.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tova::test {

// This process's environment changed by `changes`: "NAME=value" sets NAME (replacing it), a bare
// "NAME" removes it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// Starts `args` (args[0] the program's path, or a name looked up in PATH) with the environment changed by `environment`
// (see EnvironmentWith); its standard output and error are appended to `log` when one is given. The process id; 0 when
// the program could not be started.
pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                   const std::filesystem::path& log = {});

// Longer than any program of the tests takes.
inline constexpr std::chrono::seconds kHangBound{400};

// Waits for `pid` to end. One that has not ended within `bound` is hung: a test failure names it, the
// stacks of its threads go to the test's output (through gdb, where there is one) and it is killed.
// The exit status; -1 when it did not exit by itself (a signal, a hang) or is no child of this process.
int WaitForProgram(pid_t pid, std::chrono::seconds bound = kHangBound);

// Writes the stacks of the threads of `pid` (any process this one may trace) to the test's output,
// through gdb where there is one.
void PrintStacks(pid_t pid);

// The exit status of `pid` when it has ended (-1 when a signal ended it), without waiting; nothing
// while it runs.
std::optional<int> ProgramEnded(pid_t pid);

struct ProgramRun {
  // The exit status; 128 plus the signal's number when a signal ended it; -1 when it could not be
  // started.
  int exit = -1;
  std::string output;  // standard output and error, as they came
};

// Runs `args` to its end (hung past `bound` as WaitForProgram says) with its output captured.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                      std::chrono::seconds bound = kHangBound);

}  // namespace tova::test
