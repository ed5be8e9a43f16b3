// Tick counts, Sleep, system time and FILETIME/SYSTEMTIME conversion over the dispatcher's clock.
#include <ctime>
#include <thread>

#include "tova/platform/sync_dispatcher.h"
#include "win/clock.h"
#include "win/sync.h"

namespace {

// Converts between FILETIME counts (100 ns units since 1601), calendar fields and the host's local
// time, and forwards ticks, sleeping and clock control to the dispatcher in tova::sync. Every
// reading of the current time comes from that dispatcher, so callers see the same source whether
// it runs on the real or the virtual clock. Calendar conversions meet in a day number relative to
// 1970: ToSystemTime goes through CivilFromDays, and SystemTimeToFileTime checks its fields and
// then uses DaysFromCivil. The code here holds no changing state of its own.
constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kTicksPerDay = 86400ull * 1000 * kTicksPerMs;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDays1601To1970 = 134774;
// The top bit must stay clear, so that an accepted count also fits the signed arithmetic used for
// local time.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

std::uint64_t Join(const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
FILETIME Split(std::uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from 1 March here, which puts the leap day last and lets one formula cover the month
  // starts. January and February therefore count with the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
  // negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4, yoe
  // 369 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + std::int64_t(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out the leap days so that dividing by 365 gives the year. The last term
  // matters only on day 146096, the leap day that closes an era, and keeps it in year 399 instead
  // of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = std::int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next calendar year, hence the step on y below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

SYSTEMTIME ToSystemTime(std::uint64_t ft) {
  std::int64_t days = std::int64_t(ft / kTicksPerDay) - kDays1601To1970;
  std::uint64_t rest = ft % kTicksPerDay / kTicksPerMs;  // ms of the day
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  // The remainder is negative before 1970, so 7 is added first. For 1601-01-01 it is -3, and (-3 +
  // 7 + 4) % 7 gives 1, a Monday.
  st.wDayOfWeek = WORD(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st.wHour = WORD(rest / 3600000);
  st.wMinute = WORD(rest / 60000 % 60);
  st.wSecond = WORD(rest / 1000 % 60);
  st.wMilliseconds = WORD(rest % 1000);
  return st;
}

// Offset of the host's local time from UTC at the given UTC instant, in FILETIME units.
std::int64_t LocalBias(std::uint64_t utc) {
  std::time_t t = std::time_t(std::int64_t(utc / 10000000) - kDays1601To1970 * 86400);
  std::tm local{};
  // When the host cannot convert the time, the offset counts as zero and local time equals UTC.
  if (!localtime_r(&t, &local)) return 0;
  return std::int64_t(local.tm_gmtoff) * 10000000;
}

}  // namespace

// The 32-bit count wraps after about 49.7 days, so intervals must be taken as unsigned
// differences.
DWORD GetTickCount() { return DWORD(tova::sync::ClockNow()); }
ULONGLONG GetTickCount64() { return tova::sync::ClockNow(); }
DWORD timeGetTime() { return DWORD(tova::sync::ClockNow()); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // Waiting on no objects leaves the timeout to end the sleep, and lets the dispatcher account for
  // it like its other waits.
  tova::sync::Wait({}, false, milliseconds);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time) *time = Split(tova::sync::ClockSystemFileTime());
}

void GetSystemTime(LPSYSTEMTIME time) {
  if (time) *time = ToSystemTime(tova::sync::ClockSystemFileTime());
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (!time) return;
  // One reading serves both the time and its offset, so the two belong to the same instant.
  std::uint64_t utc = tova::sync::ClockSystemFileTime();
  *time = ToSystemTime(std::uint64_t(std::int64_t(utc) + LocalBias(utc)));
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::uint64_t v = Join(*fileTime);
  if (v > kMaxFileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  *systemTime = ToSystemTime(v);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
  if (!st || !fileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The month must be checked before DaysInMonth, which indexes its table with month - 1. The
  // lower year limit keeps the day count from going negative. The day of the week is not looked
  // at.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
  std::uint64_t ms = ((std::uint64_t(st->wHour) * 60 + st->wMinute) * 60 + st->wSecond) * 1000 + st->wMilliseconds;
  *fileTime = Split(std::uint64_t(days) * kTicksPerDay + ms * kTicksPerMs);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::uint64_t utc = Join(*fileTime);
  std::int64_t local = std::int64_t(utc) + LocalBias(utc);
  // An offset west of UTC can push a time in the first hours of 1601 below zero, which a FILETIME
  // cannot hold.
  if (local < 0 || std::uint64_t(local) > kMaxFileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  *localFileTime = Split(std::uint64_t(local));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  if (!fileTime || !localFileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::uint64_t local = Join(*localFileTime);
  std::int64_t utc = std::int64_t(local) - LocalBias(local);
  if (utc < 0 || std::uint64_t(utc) > kMaxFileTime) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  *fileTime = Split(std::uint64_t(utc));
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  std::uint64_t x = Join(*a), y = Join(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}

namespace tova::clock {

std::uint64_t Now() { return sync::ClockNow(); }

void UseVirtualClock(std::uint64_t start) {
  // The date carries on from where it stands (the host's, or the virtual one on a restart).
  sync::ClockUseVirtual(start, sync::ClockSystemFileTime());
}

void UseRealClock() { sync::ClockUseReal(); }
bool IsVirtual() { return sync::ClockIsVirtual(); }
void Advance(std::uint64_t milliseconds) { sync::ClockAdvance(milliseconds); }
void SetVirtualSystemTime(std::uint64_t fileTime) { sync::ClockSetVirtualSystemTime(fileTime); }

// Joining and leaving are tied to the object's lifetime, so the calls stay paired on early returns
// and exceptions too.
ParticipantScope::ParticipantScope() { sync::ClockJoin(1); }
ParticipantScope::~ParticipantScope() { sync::ClockJoin(-1); }
BlockedScope::BlockedScope() { sync::ClockBlockedScope(1); }
BlockedScope::~BlockedScope() { sync::ClockBlockedScope(-1); }

}  // namespace tova::clock
