// One test of the calling test program run in a child process: the same executable with a test
// filter and extra environment variables (the child test skips itself when its variable is unset).
#pragma once

#include <string>
#include <vector>

namespace tova::test {

// Runs the test `name` ("Suite.Test") in a child with `environment` ("NAME=value", replacing a
// variable of the same name) and waits for it. The child's exit status; -1 when it did not exit
// (a signal, an abort) or could not be started.
int RunTestInChild(const std::string& name, const std::vector<std::string>& environment);

}  // namespace tova::test
