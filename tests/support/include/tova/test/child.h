// One test of the calling test program run in a child process: the same executable with a test
// filter and extra environment variables (the child test skips itself when its variable is unset).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tova::test {

// Starts the test `name` ("Suite.Test") in a child with `environment` ("NAME=value", replacing a
// variable of the same name), under the system account `uid` when one is given (its groups dropped;
// the child ends with 97 when the account cannot be taken). The child's process id; 0 when it could
// not be started. The caller waits for it (WaitForChild) or kills it.
pid_t StartTestInChild(const std::string& name, const std::vector<std::string>& environment,
                       std::optional<uid_t> uid = std::nullopt);

// Waits for the child `pid` to end: its exit status; -1 when it did not exit (a signal, an abort) or
// is not a child of this process.
int WaitForChild(pid_t pid);

// Runs the test `name` in a child (StartTestInChild) and waits for it (WaitForChild).
int RunTestInChild(const std::string& name, const std::vector<std::string>& environment);

}  // namespace tova::test
