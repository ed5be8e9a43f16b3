// tova_rc: compiles resource scripts (.rc text) into a module's resources.
//   tova_rc --cpp <out.cpp> [--depfile <out.d>] <in.rc>...        C++ source linked into the module
//   tova_rc --container <out.bin> [--depfile <out.d>] <in.rc>...  a container data file
// The .rc files are merged into one resource set. Errors are printed as "file:line: message".
#include <fstream>
#include <iostream>
#include <vector>

#include "emit.h"
#include "lexer.h"
#include "script.h"

namespace {

int Usage() {
  std::cerr << "usage: tova_rc (--cpp <out.cpp> | --container <out.bin>) [--depfile <out.d>] <in.rc>...\n";
  return 2;
}

bool WriteFile(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  out.close();
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path cpp, container, depfile;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::filesystem::path& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--cpp") {
      if (!value(cpp)) return Usage();
    } else if (a == "--container") {
      if (!value(container)) return Usage();
    } else if (a == "--depfile") {
      if (!value(depfile)) return Usage();
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      inputs.emplace_back(a);
    }
  }
  if (inputs.empty() || cpp.empty() == container.empty()) return Usage();

  try {
    tova::rc::Script script;
    for (const auto& in : inputs) tova::rc::ParseFile(script, std::filesystem::absolute(in));
    std::vector<BYTE> bytes = tova::rc::CompileContainer(script);
    const auto& out = cpp.empty() ? container : cpp;
    bool ok = cpp.empty() ? WriteFile(out, bytes.data(), bytes.size()) : [&] {
      std::string text = tova::rc::CppSource(bytes, inputs);
      return WriteFile(out, text.data(), text.size());
    }();
    if (!ok) {
      std::cerr << out.string() << ": cannot write\n";
      return 1;
    }
    if (!depfile.empty()) {
      std::vector<std::filesystem::path> deps(script.files.begin(), script.files.end());
      std::string text = tova::rc::DepFile(out, deps);
      if (!WriteFile(depfile, text.data(), text.size())) {
        std::cerr << depfile.string() << ": cannot write\n";
        return 1;
      }
    }
  } catch (const tova::rc::RcError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
