/*
 * Checks what the Win32 calls report about the system: the Windows version for each flavour, the
 * system folders, environment variables and the computer and user names. The flavour comes from
 * TOVA_WINDOWS or a test setter, and the settings are shared by the process, so tests reset them
 * to keep changes from reaching one another. Much of the checking is about lengths, since the
 * calls differ in whether they count the terminator.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include "tova/test/machine.h"
#include "win/machine.h"
#include "win/system.h"

namespace {

using tova::system::Flavour;

struct FlavourCase {
  const char* env;
  Flavour flavour;
  DWORD major, minor, build, platform;
  const char* csd;
};

TEST(Version, EachFlavourReportsItsWindows) {
  // The last two rows show the fallback: an empty or unknown name gives the same answers as "nt4".
  const FlavourCase cases[] = {
      {"9x", Flavour::Win9x, 4, 10, 0x040A08AE, VER_PLATFORM_WIN32_WINDOWS, " A"},
      {"nt4", Flavour::NT4, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
      {"w2k", Flavour::W2K, 5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4"},
      {"xp", Flavour::XP, 5, 1, 2600, VER_PLATFORM_WIN32_NT, "Service Pack 2"},
      {"", Flavour::NT4, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
      {"bogus", Flavour::NT4, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
  };
  for (const auto& c : cases) {
    ::setenv("TOVA_WINDOWS", c.env, 1);
    // Needed after each change of the variable, so that the flavour is worked out again.
    tova::system::ResetFlavour();
    EXPECT_EQ(tova::system::CurrentFlavour(), c.flavour) << c.env;

    OSVERSIONINFOW w{};
    w.dwOSVersionInfoSize = sizeof w;
    ASSERT_TRUE(GetVersionExW(&w));
    EXPECT_EQ(w.dwMajorVersion, c.major) << c.env;
    EXPECT_EQ(w.dwMinorVersion, c.minor) << c.env;
    EXPECT_EQ(w.dwBuildNumber, c.build) << c.env;
    EXPECT_EQ(w.dwPlatformId, c.platform) << c.env;
    std::u16string csd;
    // Widening one char at a time is enough because the expected texts are plain ASCII.
    for (const char* p = c.csd; *p; ++p) csd += char16_t(*p);
    EXPECT_EQ(std::u16string(w.szCSDVersion), csd) << c.env;

    // The extended structure goes through a pointer to the basic one, and its size field tells the
    // call which of the two it got. Only the extended one has wProductType.
    OSVERSIONINFOEXA a{};
    a.dwOSVersionInfoSize = sizeof a;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&a)));
    EXPECT_EQ(a.dwMajorVersion, c.major);
    EXPECT_STREQ(a.szCSDVersion, c.csd);
    EXPECT_EQ(a.wProductType, VER_NT_WORKSTATION);
  }
  ::unsetenv("TOVA_WINDOWS");
  // XP has minor version 1 where the NT4 fallback has 0, so the check below shows that the setter
  // took effect.
  tova::system::SetFlavour(Flavour::XP);
  OSVERSIONINFOW w{};
  w.dwOSVersionInfoSize = sizeof w;
  GetVersionExW(&w);
  EXPECT_EQ(w.dwMinorVersion, 1u) << "the test setter wins";
  // A size one byte too small is refused.
  w.dwOSVersionInfoSize = sizeof w - 1;
  EXPECT_FALSE(GetVersionExW(&w));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  tova::system::ResetFlavour();
}

// Clears the environment settings after the base class has set up and again before it tears down,
// so both resets run while the base's machine root is in place.
class Environment : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::ResetEnvironment();
  }
  void TearDown() override {
    tova::system::ResetEnvironment();
    MachineRootTest::TearDown();
  }
};

TEST_F(Environment, FoldersVariablesAndExpansion) {
  WCHAR buf[MAX_PATH];
  ASSERT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 8u);
  EXPECT_EQ(std::u16string(buf), u"C:\\WINNT");
  EXPECT_TRUE(std::filesystem::is_directory(tova::machine::MapPath(buf)));
  // The path has 8 characters and needs 9 with the terminator. Success returns the length without
  // it, while a buffer that is too small returns the size needed.
  EXPECT_EQ(GetWindowsDirectoryW(buf, 8), 9u) << "size needed with the terminator";
  ASSERT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 17u);
  EXPECT_EQ(std::u16string(buf), u"C:\\WINNT\\system32");

  ASSERT_EQ(GetEnvironmentVariableW(u"systemroot", buf, MAX_PATH), 8u) << "names ignore case";
  EXPECT_EQ(std::u16string(buf), u"C:\\WINNT");
  EXPECT_EQ(GetEnvironmentVariableW(u"NOPE", buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  ASSERT_TRUE(SetEnvironmentVariableW(u"Printer", u"VX-20"));
  // "VX-20" has 5 characters: a buffer of 3 gets the answer 6, and one of exactly 6 fits and
  // returns 5.
  EXPECT_EQ(GetEnvironmentVariableW(u"PRINTER", buf, 3), 6u);
  ASSERT_EQ(GetEnvironmentVariableW(u"PRINTER", buf, 6), 5u);
  EXPECT_EQ(std::u16string(buf), u"VX-20");
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
  // A null value deletes the variable, here under a different case than it was set with.
  ASSERT_TRUE(SetEnvironmentVariableW(u"printer", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"Printer", buf, MAX_PATH), 0u);

  // A percent sign that starts no known name stays as text, and the next one can still open a
  // name: "%%TEMP%" keeps its first sign and expands the rest.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"%SystemRoot%\\system32", u"C:\\WINNT\\system32"},
      {u"%windir%;%TEMP%", u"C:\\WINNT;C:\\TEMP"},
      {u"%UNKNOWN%\\x", u"%UNKNOWN%\\x"},
      {u"100%", u"100%"},
      {u"50% of %TEMP%", u"50% of C:\\TEMP"},
      {u"%%TEMP%", u"%C:\\TEMP"},
      {u"", u""},
  };
  for (const auto& [in, out] : cases) {
    std::u16string expected(out);
    // This call counts the terminator on success too, so the empty string returns 1.
    EXPECT_EQ(ExpandEnvironmentStringsW(in, buf, MAX_PATH), expected.size() + 1);
    EXPECT_EQ(std::u16string(buf), expected);
  }
  // A marker to show that the failed call leaves the buffer alone.
  buf[0] = u'#';
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%TEMP%", buf, 3), 8u);
  EXPECT_EQ(buf[0], u'#') << "nothing copied when it does not fit";
}

TEST_F(Environment, ComputerAndUserNames) {
  WCHAR buf[32];
  // Goes in as the capacity and comes back as a length, so it is set again before each call.
  DWORD size = 32;
  ASSERT_TRUE(GetComputerNameW(buf, &size));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(buf), u"TOVAHOST");
  size = 4;
  EXPECT_FALSE(GetComputerNameW(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  // The computer name reports 8 on success but 9 when the buffer is too small; the user name
  // reports 5 both times, and with a different error.
  EXPECT_EQ(size, 9u);
  size = 32;
  ASSERT_TRUE(GetUserNameW(buf, &size));
  EXPECT_EQ(size, 5u) << "user name length counts the terminator";
  EXPECT_EQ(std::u16string(buf), u"user");
  size = 2;
  EXPECT_FALSE(GetUserNameW(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 5u);

  tova::system::SetComputerName(u"PRINTSRV");
  tova::system::SetUserName(u"Anna");
  size = 32;
  GetComputerNameW(buf, &size);
  EXPECT_EQ(std::u16string(buf), u"PRINTSRV");
  size = 32;
  GetUserNameW(buf, &size);
  EXPECT_EQ(std::u16string(buf), u"Anna");
  // The variable follows the name that the setter gave.
  ASSERT_EQ(GetEnvironmentVariableW(u"COMPUTERNAME", buf, 32), 8u);
  EXPECT_EQ(std::u16string(buf), u"PRINTSRV");
}

}  // namespace
