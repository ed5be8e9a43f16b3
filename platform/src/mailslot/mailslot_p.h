// The file layer's way into mailslots: CreateFileW of a mailslot name opens a client.
#pragma once

#include <string_view>

#include "win/base.h"

namespace tova::mailslot {

// For a name of the mailslot form sets `handled` and opens a client handle (INVALID_HANDLE_VALUE with
// the error recorded on failure); other names leave `handled` false.
HANDLE OpenClient(std::u16string_view name, DWORD access, DWORD disposition, bool& handled);

}  // namespace tova::mailslot
