// File version information: the RT_VERSION resource of a file, read without loading it.
#include <cstring>

#include "module/loader.h"
#include "tova/platform/resources_sets.h"
#include "win/resfmt.h"
#include "win/text.h"
#include "win/version.h"

using tova::Fail;

namespace {

// Finds a file's version resource, checks it and hands out a copy, then answers queries on that
// copy. The size call and the data call each read the file anew through the same helper;
// VerQueryValueW works on the caller's block alone and touches no file. Callers therefore ask for
// the size, fetch the block and query it, in that order. The constant limits how far a query path
// is measured.
constexpr std::size_t kMaxQueryLength = 1024;

// A copy of the file's checked version block, or nullopt with the error to report.
std::optional<std::vector<BYTE>> VersionBlockOf(LPCWSTR fileName, DWORD& error) {
  if (!fileName || !*fileName) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  auto where = tova::mod::Locate(fileName, error);
  if (!where) {
    // Locate reports a missing module, but callers here asked about a file, so the code is
    // translated.
    if (error == ERROR_MOD_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  std::shared_ptr<const tova::res::ResourceSet> set;
  if (where->hostPath.empty()) {
    set = tova::res::SetOf(tova::mod::ProgramModule());  // the program image itself
  } else {
    auto container = tova::mod::ReadFileContainer(where->hostPath, error);
    if (!container) return std::nullopt;
    // The bytes are shared with the resource set, whose entries point into them. Both go away on
    // return, which is why the block is copied out.
    auto owned = std::make_shared<const std::vector<BYTE>>(std::move(*container));
    if (!owned->empty()) set = tova::res::MakeResourceSet(*owned, owned);
  }
  if (!set) {
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return std::nullopt;
  }
  const tova::res::ResourceQuery type{true, 16, {}};
  const tova::res::ResourceQuery name{true, 1, {}};
  const auto* r = set->Find(type, name, LANG_NEUTRAL, error);
  if (!r) return std::nullopt;
  // The checked size can differ from the resource's own size; it is what gets copied and reported.
  std::size_t size = tova::res::CheckVersionBlock({r->data, r->size});
  if (size == 0) {
    error = ERROR_INVALID_DATA;
    return std::nullopt;
  }
  return std::vector<BYTE>(r->data, r->data + size);
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  DWORD error = 0;
  auto block = VersionBlockOf(lptstrFilename, error);
  if (!block) return Fail(error, DWORD(0));
  return DWORD(block->size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = 0;
  auto block = VersionBlockOf(lptstrFilename, error);
  if (!block) return Fail(error, FALSE);
  // A short buffer fails outright, with nothing written, rather than receiving part of the block.
  if (dwLen < block->size()) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(lpData, block->data(), block->size());
  return TRUE;
}

// The result points into pBlock, so it is valid only as long as the caller keeps that block. There
// is no size argument: pBlock must hold as many bytes as its first 16-bit word states.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *lplpBuffer = nullptr;
  if (puLen) *puLen = 0;
  const auto* bytes = static_cast<const BYTE*>(pBlock);
  std::size_t length = tova::LoadLe16(bytes);  // the root node's length bounds every walk
  std::u16string_view path(lpSubBlock, tova::BoundedLength(lpSubBlock, kMaxQueryLength));
  auto value = tova::res::QueryVersionValue({bytes, length}, path);
  if (!value) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, FALSE);
  *lplpBuffer = const_cast<BYTE*>(bytes + value->offset);
  if (puLen) *puLen = UINT(value->length);
  return TRUE;
}
