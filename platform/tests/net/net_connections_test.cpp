// Network connections of local devices: made, remembered, ended, asked for, and seen by another
// process of the same machine root.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tova/test/machine.h"
#include "win/mpr.h"
#include "win/registry.h"

// The process environment, copied in part for the child process below.
extern char** environ;

namespace {

// Passes no user name or password. The casts are needed because the structure's fields are not
// const.
DWORD Connect(const char16_t* local, const char16_t* remote, DWORD flags, DWORD type = RESOURCETYPE_PRINT) {
  NETRESOURCEW r{};
  r.dwType = type;
  r.lpLocalName = const_cast<LPWSTR>(local);
  r.lpRemoteName = const_cast<LPWSTR>(remote);
  return WNetAddConnection2W(&r, nullptr, nullptr, flags);
}

// What one query gave: the return code, the remote name when there is one, and the length as the
// call left it.
struct Answer {
  DWORD rc;
  std::u16string remote;
  DWORD length;
};

// The buffer has one element more than the call is told, so it is not empty at length 0. It is
// filled with '#' and has no terminator of its own, so the name is read just for the two codes
// that come with a written string.
Answer Ask(const char16_t* local, DWORD length = 64) {
  std::vector<char16_t> buffer(length + 1, u'#');
  Answer a{};
  a.length = length;
  a.rc = WNetGetConnectionW(local, buffer.data(), &a.length);
  if (a.rc == NO_ERROR || a.rc == ERROR_CONNECTION_UNAVAIL) a.remote = buffer.data();
  return a;
}

std::u16string RememberedRemote(const char16_t* device) {
  HKEY key = nullptr;
  const std::u16string path = u"Network\\" + std::u16string(device);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<none>";
  char16_t buffer[128] = {};
  // The size leaves out the last character of a zeroed buffer, so the text ends properly even if
  // the stored value lacks a terminator.
  DWORD size = sizeof buffer - 2, type = 0;
  const LONG rc = RegQueryValueExW(key, u"RemotePath", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<bad>";
}

class NetConnections : public tova::test::MachineRootTest {};

// LPT2 connected and remembered, Z: connected only, LPT3 only remembered: what each name answers.
TEST_F(NetConnections, AnswersEachDeviceByItsState) {
  ASSERT_EQ(Connect(u"LPT2:", u"\\\\PRINTSRV\\VXSHARE", CONNECT_UPDATE_PROFILE), NO_ERROR);
  ASSERT_EQ(Connect(u"z:", u"\\\\files\\docs\\deep", 0, RESOURCETYPE_DISK), NO_ERROR);
  ASSERT_EQ(Connect(u"LPT3", u"\\\\other\\queue", CONNECT_UPDATE_PROFILE), NO_ERROR);
  ASSERT_EQ(WNetCancelConnection2W(u"lpt3:", 0, FALSE), NO_ERROR);  // stays remembered

  const std::u16string vx = u"\\\\PRINTSRV\\VXSHARE";
  // The remote name has 18 characters, so 19 is the smallest length that works and 18 already
  // gives ERROR_MORE_DATA with 19 as the need. For "\\other\queue" it is 13 + 1 = 14. On success
  // the length keeps the caller's value and is not set to the length of the name.
  struct Case {
    const char16_t* local;
    DWORD length;
    DWORD rc;
    std::u16string remote;
    DWORD lengthAfter;
  } cases[] = {
      {u"LPT2:", 64, NO_ERROR, vx, 64},
      {u"lpt2", 64, NO_ERROR, vx, 64},
      {u"LPT2:", DWORD(vx.size() + 1), NO_ERROR, vx, DWORD(vx.size() + 1)},
      {u"LPT2:", DWORD(vx.size()), ERROR_MORE_DATA, u"", DWORD(vx.size() + 1)},
      {u"LPT2:", 0, ERROR_MORE_DATA, u"", DWORD(vx.size() + 1)},
      {u"Z:", 64, NO_ERROR, u"\\\\files\\docs\\deep", 64},
      {u"LPT3:", 64, ERROR_CONNECTION_UNAVAIL, u"\\\\other\\queue", 64},
      {u"LPT3:", 5, ERROR_MORE_DATA, u"", 14},
      {u"LPT4:", 64, ERROR_NOT_CONNECTED, u"", 64},
      {u"Y:", 64, ERROR_NOT_CONNECTED, u"", 64},
      {u"LPT0", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"LPT", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"LPT2::", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"PRN", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"C:\\", 64, ERROR_BAD_DEVICE, u"", 64},
      {u"\\\\PRINTSRV\\VXSHARE", 64, ERROR_BAD_DEVICE, u"", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local, c.local + std::char_traits<char16_t>::length(c.local)) + " length " +
                 std::to_string(c.length));
    // Each case queries the same connections and changes nothing, so the order of the cases does
    // not matter.
    const Answer a = Ask(c.local, c.length);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_TRUE(a.remote == c.remote);
    EXPECT_EQ(a.length, c.lengthAfter);
  }

  // A size query without a buffer; null pointers otherwise.
  DWORD length = 0;
  // A null buffer is accepted together with length 0, as a question for the size. With a length of
  // 64, below, it is an invalid argument.
  EXPECT_EQ(WNetGetConnectionW(u"LPT2:", nullptr, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, vx.size() + 1);
  char16_t buffer[64];
  length = 64;
  EXPECT_EQ(WNetGetConnectionW(u"LPT2:", nullptr, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetGetConnectionW(nullptr, buffer, &length), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetGetConnectionW(u"LPT2:", buffer, nullptr), ERROR_INVALID_PARAMETER);

  // Remembered where Windows keeps them; a connection made now only is not remembered.
  EXPECT_TRUE(RememberedRemote(u"LPT2") == vx);
  EXPECT_TRUE(RememberedRemote(u"LPT3") == u"\\\\other\\queue");
  EXPECT_TRUE(RememberedRemote(u"Z") == u"<none>");
}

TEST_F(NetConnections, RefusesWhatCannotBeConnected) {
  // Takes LPT2 first, so that the last case meets a device in use, also when it is spelled without
  // the colon and in lower case.
  ASSERT_EQ(Connect(u"LPT2:", u"\\\\PRINTSRV\\VXSHARE", CONNECT_UPDATE_PROFILE), NO_ERROR);
  EXPECT_EQ(WNetAddConnection2W(nullptr, nullptr, nullptr, 0), ERROR_INVALID_PARAMETER);
  struct Case {
    const char16_t* local;
    const char16_t* remote;
    DWORD type;
    DWORD flags;
    DWORD rc;
  } cases[] = {
      {u"LPT5:", nullptr, RESOURCETYPE_PRINT, 0, ERROR_INVALID_PARAMETER},
      {u"LPT5:", u"\\\\s\\q", 7, 0, ERROR_INVALID_PARAMETER},
      {nullptr, u"\\\\s\\q", RESOURCETYPE_PRINT, 0, ERROR_NOT_SUPPORTED},
      {u"LPTX:", u"\\\\s\\q", RESOURCETYPE_PRINT, 0, ERROR_BAD_DEVICE},
      {u"Z:", u"\\\\s\\q", RESOURCETYPE_PRINT, 0, ERROR_BAD_DEV_TYPE},
      {u"LPT5:", u"\\\\s\\q", RESOURCETYPE_DISK, 0, ERROR_BAD_DEV_TYPE},
      {u"LPT5:", u"s\\q", RESOURCETYPE_PRINT, 0, ERROR_BAD_NET_NAME},
      {u"LPT5:", u"\\\\s", RESOURCETYPE_PRINT, 0, ERROR_BAD_NET_NAME},
      {u"LPT5:", u"\\\\s\\", RESOURCETYPE_PRINT, 0, ERROR_BAD_NET_NAME},
      {u"LPT5:", u"\\\\\\q", RESOURCETYPE_PRINT, 0, ERROR_BAD_NET_NAME},
      {u"lpt2", u"\\\\s\\q", RESOURCETYPE_ANY, 0, ERROR_ALREADY_ASSIGNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    EXPECT_EQ(Connect(c.local, c.remote, c.flags, c.type), c.rc);
    // A refused request must leave no trace: LPT5 is still neither connected nor remembered after
    // each case.
    EXPECT_EQ(Ask(u"LPT5:").rc, ERROR_NOT_CONNECTED);
  }
  EXPECT_TRUE(Ask(u"LPT2:").remote == u"\\\\PRINTSRV\\VXSHARE");

  // Once ended, a remembered device is connected again without touching its profile entry, and
  // cannot be remembered twice.
  ASSERT_EQ(WNetCancelConnection2W(u"LPT2", 0, FALSE), NO_ERROR);
  // The old profile entry blocks the whole request, not just the remembering, so the device is
  // still unconnected on the next line.
  EXPECT_EQ(Connect(u"LPT2:", u"\\\\s\\q", CONNECT_UPDATE_PROFILE), ERROR_DEVICE_ALREADY_REMEMBERED);
  EXPECT_EQ(Ask(u"LPT2:").rc, ERROR_CONNECTION_UNAVAIL);
  EXPECT_EQ(Connect(u"LPT2:", u"\\\\s\\q", 0), NO_ERROR);
  EXPECT_TRUE(Ask(u"LPT2:").remote == u"\\\\s\\q");
  EXPECT_EQ(Ask(u"LPT2:").rc, NO_ERROR);
  // The connection and the profile may now differ: LPT2 leads to \\s\q while the entry still names
  // the first share.
  EXPECT_TRUE(RememberedRemote(u"LPT2") == u"\\\\PRINTSRV\\VXSHARE");
}

TEST_F(NetConnections, CancelEndsTheConnectionAndForgetsOnlyWhenAsked) {
  ASSERT_EQ(Connect(u"LPT2:", u"\\\\PRINTSRV\\VXSHARE", CONNECT_UPDATE_PROFILE), NO_ERROR);
  EXPECT_EQ(WNetCancelConnection2W(nullptr, 0, FALSE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WNetCancelConnection2W(u"LPT4:", CONNECT_UPDATE_PROFILE, TRUE), ERROR_NOT_CONNECTED);
  // Connections are ended by device name. The remote name is not matched, although LPT2 is
  // connected to it.
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\PRINTSRV\\VXSHARE", 0, TRUE), ERROR_NOT_CONNECTED);
  EXPECT_EQ(Ask(u"LPT2:").rc, NO_ERROR);

  EXPECT_EQ(WNetCancelConnection2W(u"Lpt2:", 0, FALSE), NO_ERROR);
  EXPECT_EQ(Ask(u"LPT2:").rc, ERROR_CONNECTION_UNAVAIL);
  EXPECT_EQ(WNetCancelConnection2W(u"LPT2:", 0, FALSE), ERROR_NOT_CONNECTED);  // nothing connected now
  // Forgetting a device that is no longer connected is a success of its own, while the same call
  // without the profile flag has just failed.
  EXPECT_EQ(WNetCancelConnection2W(u"LPT2:", CONNECT_UPDATE_PROFILE, FALSE), NO_ERROR);
  EXPECT_EQ(Ask(u"LPT2:").rc, ERROR_NOT_CONNECTED);
  EXPECT_TRUE(RememberedRemote(u"LPT2") == u"<none>");

  // Both at once, and the device is free again.
  ASSERT_EQ(Connect(u"LPT2:", u"\\\\a\\b", CONNECT_UPDATE_PROFILE), NO_ERROR);
  EXPECT_EQ(WNetCancelConnection2W(u"LPT2", CONNECT_UPDATE_PROFILE, FALSE), NO_ERROR);
  EXPECT_EQ(Ask(u"LPT2:").rc, ERROR_NOT_CONNECTED);
  // Works without the profile flag too, since neither a connection nor an entry is left in the
  // way.
  EXPECT_EQ(Connect(u"LPT2:", u"\\\\c\\d", 0), NO_ERROR);
}

// Run by NetConnections.SeenByAnotherProcessOfTheRoot in the same machine root: finds the parent's
// connection, ends it and makes its own.
TEST(NetConnectionsChild, SeesAndChanges) {
  // In a normal run of the whole test program the variable is absent and the test is skipped,
  // because it expects the parent's connection to exist.
  if (!std::getenv("TOVA_NETCONN_CHILD")) GTEST_SKIP() << "run by NetConnections.SeenByAnotherProcessOfTheRoot";
  const Answer a = Ask(u"LPT2:");
  // Leaves the process at once with a different code for each step, so the parent's check of the
  // exit status shows which one failed.
  if (a.rc != NO_ERROR || a.remote != u"\\\\PRINTSRV\\VXSHARE") std::_Exit(10);
  if (WNetCancelConnection2W(u"LPT2:", 0, FALSE) != NO_ERROR) std::_Exit(11);
  if (Connect(u"LPT3:", u"\\\\CHILD\\Q", 0) != NO_ERROR) std::_Exit(12);
  std::_Exit(0);
}

TEST_F(NetConnections, SeenByAnotherProcessOfTheRoot) {
  ASSERT_EQ(Connect(u"LPT2:", u"\\\\PRINTSRV\\VXSHARE", CONNECT_UPDATE_PROFILE), NO_ERROR);
  std::vector<std::string> env;
  // Drops inherited TOVA_ settings except TOVA_BIN, so that the machine root added below is the
  // one in effect and no other setting reaches the child.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TOVA_", 5) != 0 || std::strncmp(*e, "TOVA_BIN=", 9) == 0) env.emplace_back(*e);
  env.push_back("TOVA_MACHINE=" + root_.string());
  env.push_back("TOVA_NETCONN_CHILD=1");
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not be changed until the child has
  // been started. The list ends with a null pointer.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=NetConnectionsChild.SeesAndChanges";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  // Starts this same executable again, with the filter limiting it to the child test.
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A skipped child test would also end with 0, so the queries below are what prove that the child
  // did its work.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The child ended the connection without the profile flag, so the device is unavailable but
  // still remembered.
  EXPECT_EQ(Ask(u"LPT2:").rc, ERROR_CONNECTION_UNAVAIL);
  const Answer child = Ask(u"LPT3:");
  EXPECT_EQ(child.rc, NO_ERROR);
  EXPECT_TRUE(child.remote == u"\\\\CHILD\\Q");
}

}  // namespace
