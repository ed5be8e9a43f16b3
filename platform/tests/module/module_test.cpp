// Modules loaded by Windows path and by bare name, their exports, reference counts and resources;
// container files as data files; the program's path.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tova/test/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/version.h"

namespace {

// The host path of the shared object that the tests install under various Windows paths.
const std::filesystem::path kTestModule = tova::BinFolder() / "TOVTSTMD.so";
constexpr char16_t kRendererPath[] = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\TOVTSTMD.DLL";

// A missing export stays a null pointer through the cast, so the result has to be checked before
// it is called unless the export is known to exist.
template <class F>
F Proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

// Takes the length from the return value, so a failed call, which returns 0, gives an empty string
// and the uninitialized buffer is not read.
std::u16string FileName(HMODULE m) {
  WCHAR buffer[300];
  DWORD n = GetModuleFileNameW(m, buffer, 300);
  return std::u16string(buffer, n);
}

class Modules : public tova::test::MachineRootTest {
 protected:
  // The program path is fixed here because its folder, C:\Programs, is the first place searched
  // for bare module names. The check on the module file reports a missing build product by its
  // path instead of as a loader error in each test.
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::SetProgramPath(u"C:\\Programs\\WINWORD.EXE");
    ASSERT_TRUE(std::filesystem::exists(kTestModule)) << kTestModule;
  }
};

}  // namespace

TEST_F(Modules, LoadByWindowsPathBindAndFreeWithReferenceCounts) {
  EXPECT_EQ(LoadLibraryW(kRendererPath), nullptr);  // nothing installed yet
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ASSERT_TRUE(tova::InstallModuleFile(kRendererPath, kTestModule));

  HMODULE m = LoadLibraryW(kRendererPath);
  ASSERT_NE(m, nullptr) << tova::LastLoaderMessage();
  // Case and slash direction do not matter in the comparison. This load takes a second reference,
  // so two FreeLibrary calls are needed below.
  EXPECT_EQ(LoadLibraryW(u"c:/winnt/SYSTEM32/spool/drivers/w32x86/2/tovtstmd.dll"), m);  // same file: same module
  EXPECT_EQ(FileName(m), kRendererPath);
  // GetModuleHandleW takes no reference, so these three lookups leave the count at two. A name
  // without an extension matches the .DLL.
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), m);
  EXPECT_EQ(GetModuleHandleW(u"tovtstmd"), m);
  EXPECT_EQ(GetModuleHandleW(kRendererPath), m);

  auto add = Proc<int (*)(int, int)>(m, "TovTestAdd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 40), 42);
  EXPECT_EQ(Proc<int (*)()>(m, "TovTestConstructed")(), 1);  // its constructors ran once
  // The module finds its handle from the address of one of its own functions, which must lead to
  // the handle the loader gave out here.
  EXPECT_EQ(Proc<HMODULE (*)()>(m, "TovTestSelf")(), m);     // the module sees the same handle
  EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(m, "LoadStringW"), nullptr);  // a dependency's export is not the module's
  // A name pointer with such a small value is an ordinal, not a string. Lookup by ordinal 1 yields
  // nothing and must not read the value as an address.
  EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(1)), nullptr);

  // Its resources, through its handle.
  WCHAR text[32];
  // The result counts characters without the terminator: "Aus dem Modul" has 13.
  EXPECT_EQ(LoadStringW(m, 5, text, 32), 13);
  EXPECT_EQ(std::u16string(text), u"Aus dem Modul");
  EXPECT_EQ(Proc<int (*)(UINT, LPWSTR, int)>(m, "TovTestLoadString")(5, text, 32), 13);
  EXPECT_EQ(LoadStringW(nullptr, 5, text, 32), 0);  // not the program's
  // The name comes before the type in this call: resource 100 of type 200.
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(200));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SizeofResource(m, r), 6u);

  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(add(1, 1), 2);  // one reference left: still loaded
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), m);
  // Drops the last reference. From here on the function pointer add must not be called, and m is a
  // stale value used just to see that it is refused.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), nullptr);
  EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(200)), nullptr);  // unloaded with its image
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetModuleFileNameW(m, text, 32), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Loaded again, it runs its constructors again.
  m = LoadLibraryW(kRendererPath);
  ASSERT_NE(m, nullptr);
  // The counter lives in the module's own data, so 1 means the constructors ran on a fresh image.
  // Running again over the old data would give 2.
  EXPECT_EQ(Proc<int (*)()>(m, "TovTestConstructed")(), 1);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(Modules, BareNamesSearchProgramFolderSystemFolderThenBin) {
  // The bin folder: the deliverable's own file, whatever extension is asked for.
  HMODULE fromBin = LoadLibraryW(u"tovtstmd.dll");
  ASSERT_NE(fromBin, nullptr) << tova::LastLoaderMessage();
  // The module reports a path in the system folder with the spelling of the request, although its
  // file was found in the bin folder.
  EXPECT_EQ(FileName(fromBin), u"C:\\WINNT\\system32\\tovtstmd.dll");
  EXPECT_EQ(LoadLibraryW(u"TOVTSTMD"), fromBin);  // already loaded under that file name
  // Two loads returned this handle, so it is freed twice. Were it still loaded, the next load by
  // the same name would return it without searching the folders.
  EXPECT_TRUE(FreeLibrary(fromBin));
  EXPECT_TRUE(FreeLibrary(fromBin));

  // The system folder comes before the bin folder, the program's folder before both.
  ASSERT_TRUE(tova::InstallModuleFile(u"C:\\WINNT\\system32\\TOVTSTMD.DLL", kTestModule));
  HMODULE m = LoadLibraryW(u"TOVTSTMD.DLL");
  EXPECT_EQ(FileName(m), u"C:\\WINNT\\system32\\TOVTSTMD.DLL");
  // Unloaded before the next copy is installed, for the same reason: the search has to run again
  // to find the program folder's copy.
  EXPECT_TRUE(FreeLibrary(m));
  ASSERT_TRUE(tova::InstallModuleFile(u"C:\\Programs\\TOVTSTMD.DLL", kTestModule));
  m = LoadLibraryW(u"TOVTSTMD.DLL");
  EXPECT_EQ(FileName(m), u"C:\\Programs\\TOVTSTMD.DLL");
  EXPECT_TRUE(FreeLibrary(m));

  EXPECT_EQ(LoadLibraryW(u"NOSUCHMODULE.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // An empty name is a bad argument, not a module that could not be found.
  EXPECT_EQ(LoadLibraryW(u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The file is installed and loadable by this name, so the refusal comes from the unsupported
  // flag alone.
  EXPECT_EQ(LoadLibraryExW(u"TOVTSTMD.DLL", nullptr, 0x80000000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Modules, ContainerFileAsDataFile) {
  // The build's container, placed as the program's file.
  std::filesystem::create_directories(tova::machine::MapPath(u"C:\\Programs"));
  // copy_file does not create folders, so the mapped C:\Programs has to exist before this line.
  std::filesystem::copy_file(TOVA_TEST_CONTAINER, tova::machine::MapPath(u"C:\\Programs\\WINWORD.EXE"));
  HMODULE word = LoadLibraryExW(u"C:\\Programs\\WINWORD.EXE", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(word, nullptr);
  // A data file's handle has its lowest bit set, which sets it apart from an aligned image
  // address.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(word) & 1, 1u);
  WCHAR text[32];
  EXPECT_EQ(LoadStringW(word, 1, text, 32), 14);
  EXPECT_EQ(std::u16string(text), u"Microsoft Word");
  // A data file offers resources but no exports, whatever name is asked for.
  EXPECT_EQ(GetProcAddress(word, "main"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"WINWORD.EXE"), GetModuleHandleW(nullptr));  // the program, not the data file
  EXPECT_TRUE(FreeLibrary(word));
  // The handle is dead after the free, so its strings are gone too: length 0.
  EXPECT_EQ(LoadStringW(word, 1, text, 32), 0);

  // The program's version comes from that file now.
  std::u16string program = tova::ProgramPath();
  DWORD size = GetFileVersionInfoSizeW(program.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));
  // VerQueryValueW returns pointers into the block, so fixed and name are valid only while the
  // block is neither destroyed nor moved.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  // Each half packs two 16-bit numbers: 0x00090000 is 9.0 and 3821 is 0.3821, together version
  // 9.0.0.3821.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00090000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 3821u);
  LPCWSTR name = nullptr;
  // The folder name in the path is the language 0409 (US English) followed by the code page 04B0,
  // which is 1200, Unicode.
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<LPVOID*>(const_cast<LPWSTR*>(&name)), &length));
  EXPECT_EQ(std::u16string(name), u"WinWord.exe");
}

TEST_F(Modules, WrittenContainersAndFilesWithoutVersions) {
  tova::VersionSpec spec;
  // The four parts pack in pairs: 4 and 0 become 0x00040000, 1381 and 1 become (1381 << 16) | 1.
  spec.fileVersion = {4, 0, 1381, 1};
  std::vector<tova::ResourceFileEntry> entries{tova::VersionResource(spec)};
  // A second resource of another type. Further down the list is written without its first entry,
  // which leaves a file that has resources but no version.
  entries.push_back({tova::ResourceId::Named(u"PAPER"), tova::ResourceId::Number(1), 0, {1, 2}});
  ASSERT_TRUE(tova::WriteResourceFile(u"C:\\WINNT\\system32\\OLD.DLL", entries));
  std::vector<BYTE> block(GetFileVersionInfoSizeW(u"OLD.DLL", nullptr));  // bare name: system folder
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\WINNT\\system32\\OLD.DLL", 0, DWORD(block.size()), block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040000u);
  EXPECT_EQ(fixed->dwFileVersionLS, (1381u << 16) | 1u);
  LPVOID value = nullptr;
  // The spec sets no company name, so the query fails while the fixed part of the same block can
  // be read.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\CompanyName", &value, &length));

  // Files without version information, without resources, or of no known kind.
  ASSERT_TRUE(tova::WriteResourceFile(u"C:\\Data\\NOVER.DLL", std::span(entries).subspan(1)));
  // An output stream does not create folders, so this relies on C:\Data existing after the
  // resource file was written there. The temporary stream closes at the end of the statement,
  // which puts the text on disk before it is queried.
  std::ofstream(tova::machine::MapPath(u"C:\\Data\\README.TXT")) << "plain text";
  ASSERT_TRUE(tova::InstallModuleFile(u"C:\\Data\\MOD.DLL", kTestModule));
  ASSERT_TRUE(tova::InstallModuleFile(u"C:\\Data\\PLAIN.DLL", tova::BinFolder() / "libtova_platform.so"));
  struct Case {
    std::u16string_view path;
    DWORD error;
  };
  // Four reasons for having no version, each with its own error: resources without a version
  // entry, an unknown file format, no file, and a shared object without resources.
  for (auto c :
       {Case{u"C:\\Data\\NOVER.DLL", ERROR_RESOURCE_TYPE_NOT_FOUND},
        Case{u"C:\\Data\\README.TXT", ERROR_BAD_EXE_FORMAT}, Case{u"C:\\Data\\MISSING.DLL", ERROR_FILE_NOT_FOUND},
        Case{u"C:\\Data\\PLAIN.DLL", ERROR_RESOURCE_DATA_NOT_FOUND}}) {
    // Starts at a nonzero value to show that the call sets it to 0 on failure as well.
    DWORD handle = 5;
    EXPECT_EQ(GetFileVersionInfoSizeW(std::u16string(c.path).c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(handle, 0u);
  }
  // A shared object's version is read from its file without loading it.
  DWORD size = GetFileVersionInfoSizeW(u"C:\\Data\\MOD.DLL", nullptr);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(GetModuleHandleW(u"MOD.DLL"), nullptr);
  // Resizing may move the block and leave fixed pointing at the old storage, so it is queried
  // again before it is read.
  block.resize(size);
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\Data\\MOD.DLL", 0, size, block.data()));
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  // 0x00010002 is version 1.2, the high word being the major number.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(LoadLibraryW(u"C:\\Data\\README.TXT"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST_F(Modules, SharedObjectAsDataFileRunsNothing) {
  ASSERT_TRUE(tova::InstallModuleFile(u"C:\\Drivers\\TOVTSTMD.DLL", kTestModule));
  // Opens the file for its resources only. The checks below show that no module appears under its
  // name and that no export can be bound.
  HMODULE data = LoadLibraryExW(u"C:\\Drivers\\TOVTSTMD.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), nullptr);  // not loaded as code
  EXPECT_EQ(GetProcAddress(data, "TovTestAdd"), nullptr);
  WCHAR text[32];
  EXPECT_EQ(LoadStringW(data, 5, text, 32), 13);
  EXPECT_EQ(FileName(data), u"C:\\Drivers\\TOVTSTMD.DLL");

  // A module loaded as code is handed out as it is.
  HMODULE code = LoadLibraryW(u"C:\\Drivers\\TOVTSTMD.DLL");
  ASSERT_NE(code, nullptr);
  EXPECT_NE(code, data);
  // With the module already loaded as code, the data file flag returns that handle and adds a
  // reference to it. That is why code is freed twice below, while data has a reference of its own.
  EXPECT_EQ(LoadLibraryExW(u"C:\\Drivers\\TOVTSTMD.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE), code);
  EXPECT_TRUE(FreeLibrary(code));
  EXPECT_TRUE(FreeLibrary(code));
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), nullptr);
  EXPECT_TRUE(FreeLibrary(data));
}

TEST_F(Modules, ProgramPathAndHandles) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  HMODULE fromCode = nullptr;
  // With the address flag the name argument carries an address, here of a function in this
  // executable. The second flag leaves the reference count alone, so there is nothing to free.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&FileName), &fromCode));
  EXPECT_EQ(fromCode, self);
  EXPECT_EQ(FileName(nullptr), u"C:\\Programs\\WINWORD.EXE");
  EXPECT_EQ(FileName(self), u"C:\\Programs\\WINWORD.EXE");
  EXPECT_EQ(GetModuleHandleW(u"winword.exe"), self);
  EXPECT_EQ(GetModuleHandleW(u"C:\\Programs\\WinWord.exe"), self);
  EXPECT_EQ(LoadLibraryW(u"C:\\Programs\\WINWORD.EXE"), self);  // no file there: the program itself
  EXPECT_TRUE(FreeLibrary(self));

  // Truncation: nSize - 1 characters, terminated, nSize returned.
  WCHAR small[8];
  // Seven characters and the terminator fill the buffer: "C:\Prog". A result equal to the buffer
  // size is the sign of truncation.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"C:\\Prog");
  char ansi[64];
  // 23 characters without the terminator: 12 for "C:\Programs\" and 11 for "WINWORD.EXE".
  EXPECT_EQ(GetModuleFileNameA(nullptr, ansi, 64), 23u);
  EXPECT_STREQ(ansi, "C:\\Programs\\WINWORD.EXE");

  // The default: the executable's own name in "C:\Program Files".
  tova::SetProgramPath(u"");
  EXPECT_EQ(tova::ProgramPath(), u"C:\\Program Files\\platform_module_tests.EXE");
}

TEST_F(Modules, ThreadsLoadBindAndFreeTheSameModule) {
  ASSERT_TRUE(tova::InstallModuleFile(kRendererPath, kTestModule));
  // While this reference is held the count cannot fall to zero, so each load in the threads has to
  // return this same handle.
  HMODULE keep = LoadLibraryW(kRendererPath);  // one reference held throughout
  ASSERT_NE(keep, nullptr);
  std::vector<std::thread> threads;
  // The threads count failures here and the main thread does the one check after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        HMODULE m = LoadLibraryW(kRendererPath);
        auto add = Proc<int (*)(int, int)>(m, "TovTestAdd");
        WCHAR text[32];
        // The order matters: add is tested for null before it is called, and the free comes last
        // because the string is read through the handle.
        if (m != keep || !add || add(i, 1) != i + 1 || LoadStringW(m, 5, text, 32) != 13 || !FreeLibrary(m)) ++failures;
        // The bare name without an extension finds the module loaded as code, so the data file
        // request returns the same handle with one more reference.
        HMODULE data = LoadLibraryExW(u"TOVTSTMD", nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (data != keep || !FreeLibrary(data)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // If the threads gave back each reference they took, this is the last one and the module is
  // unloaded.
  EXPECT_TRUE(FreeLibrary(keep));
  EXPECT_EQ(GetModuleHandleW(u"TOVTSTMD.DLL"), nullptr);
}
