// Handed-out blocks, and the two Free functions that take them back: the list
// of SecKeychainItemCopyAttributesAndData is one block holding the list and its
// records, each value a block of its own; SecKeychainItemCopyContent fills the
// caller's records with value blocks and leaves the list itself to the caller.
#include "platform/handed_out_memory.h"

#include "platform/platform_services.h"
#include "platform/secure_bytes.h"

#include <cstdlib>
#include <cstring>

namespace kelto::platform {

namespace {

struct BlockHeader {
  std::uint64_t magic;
  std::uint64_t size;
};
constexpr std::uint64_t kBlockMagic = 0x4b454c544f424c4bULL;  // "KELTOBLK"

}  // namespace

void* allocateBlock(std::size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size == 0 ? 1 : size)));
  if (header == nullptr) return nullptr;
  header->magic = kBlockMagic;
  header->size = size;
  return header + 1;
}

void* copyToBlock(const std::uint8_t* bytes, std::size_t size) {
  void* block = allocateBlock(size);
  if (block != nullptr && size != 0) std::memcpy(block, bytes, size);
  return block;
}

bool isOwnBlock(const void* block) { return (static_cast<const BlockHeader*>(block) - 1)->magic == kBlockMagic; }

bool freeBlock(void* block) {
  if (block == nullptr) return true;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kBlockMagic) return false;
  secureWipe(block, header->size);
  header->magic = 0;
  std::free(header);
  return true;
}

OSStatus PlatformServices::itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
  OSStatus status = errSecSuccess;
  if (attrList != nullptr) {
    if (!isOwnBlock(attrList)) return errSecParam;
    for (UInt32 i = 0; i < attrList->count; ++i)
      if (!freeBlock(attrList->attr[i].data)) status = errSecParam;
    freeBlock(attrList);
  }
  if (!freeBlock(data)) status = errSecParam;
  return status;
}

OSStatus PlatformServices::itemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  OSStatus status = errSecSuccess;
  if (attrList != nullptr && attrList->attr != nullptr) {
    for (UInt32 i = 0; i < attrList->count; ++i) {
      if (!freeBlock(attrList->attr[i].data)) status = errSecParam;
      attrList->attr[i].data = nullptr;
      attrList->attr[i].length = 0;
    }
  }
  if (!freeBlock(data)) status = errSecParam;
  return status;
}

}  // namespace kelto::platform
