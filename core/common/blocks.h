// The memory behind PodArray. Large blocks are mappings of their own, advised
// into transparent huge pages as a whole (hundreds of megabytes of table text
// otherwise cost a page fault per 4 KiB), and a growing block moves its pages
// instead of copying them, so growth never holds two copies. They are not left
// to malloc because advice on part of a mapping splits it, and a split mapping
// can no longer be moved: every growth would copy.
#pragma once
#include <cstddef>

namespace meridel {

// Resizes the block at p (null for a new one) from old_bytes to new_bytes,
// keeping the first min(old_bytes, new_bytes) bytes; null on failure, when p
// is left as it was.
void* resize_block(void* p, size_t old_bytes, size_t new_bytes);
void free_block(void* p, size_t bytes);

// Gives back the whole pages inside [p, p + n) of a block: their bytes are
// not needed again (they read as zeros if they are).
void release_pages(void* p, size_t n);

// Gives the pages of freed heap memory back to the system. The allocator
// keeps them while a live chunk sits above them, so a phase that frees much
// and is followed by one that maps its own blocks would otherwise pay twice.
void release_free_heap();

}  // namespace meridel
