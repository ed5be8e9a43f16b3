// The process's namespace of named kernel objects (events, mutexes, semaphores, file mappings).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "win/handles.h"

namespace tova::sync {

// Reads an object name argument: nullopt for NULL or "", else the name. Names longer than
// MAX_PATH characters are refused with ERROR_FILENAME_EXCED_RANGE (`bad` is set).
std::optional<std::u16string> ReadObjectName(LPCWSTR name, bool& bad);

// A name lives while its object has handles: a reference held elsewhere (a wait, a call under way)
// keeps the object but not its name.

// The object of that name, or null.
std::shared_ptr<KernelObject> FindNamed(const std::u16string& name);

// Runs `use` on the object of that name (existed = true), or on the one `make` returns, now named
// (null from make: nothing is named, null is returned). `use` runs under the namespace's lock, so
// the handle it inserts is in place before anyone else looks the name up; it returns that handle.
HANDLE CreateNamed(const std::u16string& name, const std::function<std::shared_ptr<KernelObject>()>& make,
                   bool& existed, const std::function<HANDLE(const std::shared_ptr<KernelObject>&)>& use);
// Runs `use` on the object of that name under the namespace's lock; NULL with ERROR_FILE_NOT_FOUND
// when nothing has the name.
HANDLE OpenNamedWith(const std::u16string& name,
                     const std::function<HANDLE(const std::shared_ptr<KernelObject>&)>& use);

// Creates or opens a named object of type T (or an unnamed one), inserts a handle and sets the last
// error as the Create* functions do: 0 when new, ERROR_ALREADY_EXISTS when opened, NULL with
// ERROR_INVALID_HANDLE when the name belongs to another kind of object.
template <class T>
HANDLE CreateOrOpen(LPCWSTR rawName, const std::function<std::shared_ptr<T>()>& make, bool* existedOut = nullptr) {
  bool bad = false;
  auto name = ReadObjectName(rawName, bad);
  if (bad) return nullptr;
  bool existed = false;
  HANDLE h;
  if (name) {
    h = CreateNamed(
        *name, [&] { return std::shared_ptr<KernelObject>(make()); }, existed,
        [](const std::shared_ptr<KernelObject>& found) -> HANDLE {
          auto object = std::dynamic_pointer_cast<T>(found);
          if (!object) return Fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
          return InsertHandle(object);
        });
  } else {
    auto object = make();
    if (!object) return nullptr;  // make() failed and recorded why
    h = InsertHandle(object);
  }
  if (!h) return nullptr;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  if (existedOut) *existedOut = existed;
  return h;
}

// Opens a named object of type T: NULL with ERROR_INVALID_PARAMETER for no name,
// ERROR_FILE_NOT_FOUND when nothing has the name, ERROR_INVALID_HANDLE for another kind.
template <class T>
HANDLE OpenNamed(LPCWSTR rawName) {
  bool bad = false;
  auto name = ReadObjectName(rawName, bad);
  if (bad) return nullptr;
  if (!name) return Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  return OpenNamedWith(*name, [](const std::shared_ptr<KernelObject>& found) -> HANDLE {
    auto object = std::dynamic_pointer_cast<T>(found);
    if (!object) return Fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
    return InsertHandle(object);
  });
}

}  // namespace tova::sync
