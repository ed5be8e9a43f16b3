// The resource sets of loaded images, keyed by module handle, for the layer's own areas: images
// register their compiled container when they load (ResourceImageRegistration), the loader registers
// the container read from the file of a data-file module.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/resfmt.h"

namespace tova::res {

// The executable's image base (what GetModuleHandleW(nullptr) returns).
HMODULE ProgramModule();
// The base of the image holding an address, or null.
HMODULE ImageOf(const void* address);

// One resource as FindResource hands it out (HRSRC points at it).
struct Resource {
  ResourceId type;
  ResourceId name;
  WORD language = 0;
  const BYTE* data = nullptr;
  DWORD size = 0;
};

// What a resource type or name argument asks for: a number (MAKEINTRESOURCEW or "#123") or a name.
struct ResourceQuery {
  bool isNumber = true;
  WORD id = 0;
  std::u16string_view name;
};
std::optional<ResourceQuery> MakeQuery(LPCWSTR p);

class ResourceSet {
 public:
  // `owned` keeps the container bytes alive when the set reads them from a file.
  ResourceSet(std::vector<ContainerEntry> entries, std::shared_ptr<const std::vector<BYTE>> owned);
  // Nullptr and the error to report (type, name not found) when missing.
  const Resource* Find(const ResourceQuery& type, const ResourceQuery& name, WORD language, DWORD& error) const;
  bool Owns(const void* resource) const;

 private:
  std::vector<Resource> resources_;
  std::shared_ptr<const std::vector<BYTE>> owned_;
};

// Parses a container into a set; nullptr when malformed.
std::shared_ptr<const ResourceSet> MakeResourceSet(std::span<const BYTE> container,
                                                   std::shared_ptr<const std::vector<BYTE>> owned = nullptr);

// False when the key already has a set (an image has at most one).
bool RegisterSet(const void* key, std::shared_ptr<const ResourceSet> set);
void UnregisterSet(const void* key);
// The set of a module handle (null: the program), or nullptr.
std::shared_ptr<const ResourceSet> SetOf(HMODULE module);
// The set that owns a resource handle, trying `module` first; nullptr when none does.
std::shared_ptr<const ResourceSet> SetOwning(HMODULE module, const void* resource);

}  // namespace tova::res
