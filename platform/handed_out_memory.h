// Memory the keychain-services functions hand out.
//
// Every block a Copy function hands out carries a header with a magic word and
// its size, so the matching Free function can check the block is ours and wipe
// it before giving it back. Blocks are owned by the caller until that Free.
// Threads: any thread; a block is freed once, by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::platform {

// A block of `size` bytes (a zero-size block is still a valid block); null
// when memory is short.
void* allocateBlock(std::size_t size);

// A block holding a copy of `size` bytes; null when memory is short.
void* copyToBlock(const std::uint8_t* bytes, std::size_t size);

// True when `block` is a live block of ours (it must not be null).
bool isOwnBlock(const void* block);

// Wipes and frees a block; null is a no-op. False when the pointer is not a
// live block of ours (it is then left alone).
bool freeBlock(void* block);

}  // namespace kelto::platform
