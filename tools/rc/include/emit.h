// Output of the resource compiler: the C++ source that links a container into a module, and the
// dependency file for the build.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "win/base.h"

namespace tova::rc {

// A C++ translation unit holding the container in the section the loader reads data files from, and
// registering it with its image at load time.
std::string CppSource(std::span<const BYTE> container, std::span<const std::filesystem::path> sources);
// "<target>: <dependency> ..." with spaces escaped, as make and ninja read it.
std::string DepFile(const std::filesystem::path& target, std::span<const std::filesystem::path> dependencies);

}  // namespace tova::rc
