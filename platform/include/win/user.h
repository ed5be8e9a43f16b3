// Windows and messages: window classes, windows whose handles mean the same window in every process
// of one machine root, per-thread message queues, sent and posted messages, WM_COPYDATA between
// processes, window enumeration, and the identity of a message's sender.
//
// How it works. Every thread that owns a window or reads messages has a message queue: a listening
// Unix-domain socket in the machine root ("windows" folder). Every window has a record file there
// (owner process and thread, class, name), which is how other processes find, enumerate and reach
// it. A message for a window of another thread (in this process or another) is one connection to
// the owner thread's socket: the sender's process and user come from the connection (SO_PEERCRED).
// Sent messages are handled by the owner thread whenever it reads messages (GetMessage,
// PeekMessage) or itself waits inside a send, as Windows does; posted messages wait in its queue.
// A window whose owner process died is no window: the first look at it removes its record.
//
// Who may send. Sockets and the folder are open to every user of the machine, so every peer is
// checked: the sender's process and account come from the connection, its user name and
// administrator right from the machine's account table (tova::AccountOf), never from the message.
// A message from a process of another account reaches a window only when the window lets that
// message in (tova::SetMessageSenders; by default it does not), unless the sender is an
// administrator; a refused send fails with ERROR_ACCESS_DENIED, a refused post is dropped. A
// message whose lParam points at data arrives only with its data marshalled (WM_COPYDATA, the text
// messages): no pointer crosses a process. Thread messages come only from the thread's own process.
// A sender sees which process listens before it writes, so no other account can stand in for a
// window's thread.
//
// Time-outs run on the layer's clock, looked at every few milliseconds while a send waits; under a
// virtual clock the waiting sender counts as blocked without a deadline (a test moves the clock).
// Incoming messages are read as their bytes arrive, beside everything else the thread does: a slow
// sender delays nobody, and one that has not delivered its whole message within 2 s is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/base.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HMENU = HANDLE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using PDWORD_PTR = DWORD_PTR*;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

struct POINT;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  struct {
    LONG x;
    LONG y;
  } pt;
};
using LPMSG = MSG*;
using PMSG = MSG*;

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

// The record WM_COPYDATA carries: lParam points at it. The receiver gets its own copy of the bytes,
// valid only while its window procedure runs.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_WININICHANGE = 0x001A;  // lParam: the section name (text)
inline constexpr UINT WM_SETTINGCHANGE = WM_WININICHANGE;
inline constexpr UINT WM_DEVMODECHANGE = 0x001B;  // lParam: the device (printer) name (text)
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr LPARAM ENDSESSION_LOGOFF = LPARAM(0x80000000u);

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr int CW_USEDEFAULT = int(0x80000000u);

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;

inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// Every top-level window of the machine root (PostMessage, SendMessageTimeout, SendNotifyMessage).
inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(std::uintptr_t(0xFFFF));
// Parent of message-only windows: not enumerated, not found by FindWindow.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(std::intptr_t(-3));

inline constexpr DWORD ERROR_MESSAGE_SYNC_ONLY = 1159;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// Classes are per process (names compare without case). The UTF-16 and 8-bit forms differ in the
// text of the names and of text-carrying messages (WM_WININICHANGE, WM_DEVMODECHANGE), which reach
// a window procedure in the width its class was registered with.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
ATOM RegisterClassA(const WNDCLASSA* windowClass);
ATOM RegisterClassExA(const WNDCLASSEXA* windowClass);
// ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);

// The window belongs to the calling thread (whose message queue is made now). Its procedure gets
// WM_NCCREATE and WM_CREATE (lParam null); a 0 from WM_NCCREATE or -1 from WM_CREATE destroys it
// and CreateWindowEx returns null. Position and size are recorded only; nothing is drawn. Parents
// other than null and HWND_MESSAGE are recorded but child windows are not kept apart.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
inline HWND CreateWindowW(LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  return CreateWindowExW(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}
inline HWND CreateWindowA(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  return CreateWindowExA(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}
// Only the owner thread destroys a window (else ERROR_ACCESS_DENIED). The procedure gets WM_DESTROY
// and WM_NCDESTROY; then the handle is dead everywhere. A thread's windows go when the thread ends,
// a process's when it ends.
BOOL DestroyWindow(HWND window);
// A live window of the machine root (any process).
BOOL IsWindow(HWND window);
// The owner thread's id (0 with ERROR_INVALID_WINDOW_HANDLE), and the owner process's id.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
// Top-level windows by class name and/or window name (null matches any; names compare without case).
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// Every top-level window of the machine root, oldest first, until the callback returns FALSE.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
// Windows of the calling process only.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
int GetClassNameW(HWND window, LPWSTR buffer, int size);
int GetWindowTextW(HWND window, LPWSTR buffer, int size);

// Message loop. GetMessage returns 0 for WM_QUIT, -1 for a bad argument, else 1; while it waits it
// handles messages sent to the thread's windows. A hwnd filter takes only that window's posts.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);  // no keyboard: does nothing, FALSE
void PostQuitMessage(int exitCode);
// WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Timers. A timer of a window of this process fires on the window's thread: when that thread reads
// its queue and nothing is posted, GetMessage/PeekMessage hand out WM_TIMER (wParam the id, lParam
// the timer procedure), and DispatchMessage calls the procedure (hwnd, WM_TIMER, id, tick) when
// there is one, else the window procedure. Any thread of the process may set or kill a window's
// timer; setting an id again restarts it with the new period. Timers end with their window. A null
// window makes a thread timer of the calling thread (a new id is returned). 0 on failure.
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD tick);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Sends to a window of any thread of any process of the root and waits for the answer; to a
// window of the calling thread it calls the procedure directly. 0 with ERROR_INVALID_WINDOW_HANDLE
// for a window that is gone (or whose owner died while it handled the message).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The same with a time-out on the layer's clock: 0 with ERROR_TIMEOUT when the window does not
// answer in time (the message may still be handled later; its answer is dropped). SMTO_BLOCK: sent
// messages to the calling thread are not handled meanwhile. SMTO_ABORTIFHUNG: as the time-out (a
// window is hung exactly when it does not answer). HWND_BROADCAST sends to every top-level window,
// each with the time-out, and returns TRUE. `result` may be null.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);
LRESULT SendMessageTimeoutA(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            PDWORD_PTR result);
// Sends without waiting: a window of the calling thread handles it at once, another thread's when
// it next reads messages (before its posted ones). Text messages are copied.
BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Posting a message that carries a pointer to data (WM_COPYDATA, the text messages) fails with
// ERROR_MESSAGE_SYNC_ONLY. ERROR_NOT_ENOUGH_QUOTA when the receiver's queue is full.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// To a thread of the calling process that has a message queue (else ERROR_INVALID_THREAD_ID):
// thread ids are the layer's, which are per process.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// The same name (without case) gives the same id, 0xC000..0xFFFF, in every process of the root.
UINT RegisterWindowMessageW(LPCWSTR name);
UINT RegisterWindowMessageA(LPCSTR name);
// Whether the calling thread is handling a message sent by another thread.
BOOL InSendMessage();

namespace tova {

// Who sent the message that the calling thread's window procedure is handling now.
struct MessageSender {
  DWORD processId = 0;  // from the connection (the kernel's word)
  DWORD threadId = 0;   // the sender's layer thread id, as it states it
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The sender's account on this machine (AccountOf its uid); for a message of the receiving
  // process itself, the process's own user name (GetUserName) and administrator right.
  std::u16string userName;
  bool administrator = false;
  // False outside a window procedure. Posted messages keep their sender too; a message of the
  // calling thread itself names the calling process and thread.
  bool valid = false;
};
MessageSender CurrentMessageSender();

// Which senders outside the window's own process a message of a window takes (administrators are
// never refused): processes of the window's own account (the default for every message), of any
// account, or none.
enum class MessageSenders { kSameAccount, kAnyAccount, kOwnProcess };
// For a window of the calling process; FALSE with ERROR_INVALID_WINDOW_HANDLE for any other.
BOOL SetMessageSenders(HWND window, UINT message, MessageSenders senders);

// An account of the machine. The machine root's user table ("users" in the root, one line
// "uid:name:administrator" each, administrator 0 or 1) names accounts and marks administrators;
// it counts only while the machine's owner (uid 0 or the owner of the root folder) owns it and no
// one else may write it. An account without a line has its system name. The machine's owners are
// always administrators.
struct Account {
  std::u16string name;
  bool administrator = false;
};
Account AccountOf(std::uint32_t uid);
// Adds or replaces the line of `uid`. FALSE with ERROR_ACCESS_DENIED unless the calling process
// runs as one of the machine's owners; ERROR_INVALID_PARAMETER for an empty name or one with ':'
// or a line break.
BOOL SetAccount(std::uint32_t uid, std::u16string_view name, bool administrator);

}  // namespace tova
