#include "common/blocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace meridel {

#if defined(__linux__)

namespace {

// From here on a block is a mapping of its own: two huge pages.
constexpr size_t kMapped = size_t{4} << 20;

size_t mapped_size(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* map(size_t bytes) {
    void* p = mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(p, mapped_size(bytes), MADV_HUGEPAGE);
#endif
    return p;
}

}  // namespace

void* resize_block(void* p, size_t old_bytes, size_t new_bytes) {
    const bool was_mapped = p && old_bytes >= kMapped, mapped = new_bytes >= kMapped;
    if (!was_mapped && !mapped) return std::realloc(p, new_bytes);
    if (was_mapped && mapped) {
        if (mapped_size(old_bytes) == mapped_size(new_bytes)) return p;
        void* q = mremap(p, mapped_size(old_bytes), mapped_size(new_bytes), MREMAP_MAYMOVE);
        return q == MAP_FAILED ? nullptr : q;
    }
    // Crossing the threshold copies at most kMapped bytes.
    void* q = mapped ? map(new_bytes) : std::malloc(new_bytes);
    if (!q) return nullptr;
    if (p) std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
    free_block(p, old_bytes);
    return q;
}

void free_block(void* p, size_t bytes) {
    if (p && bytes >= kMapped) munmap(p, mapped_size(bytes));
    else std::free(p);
}

void release_pages(void* p, size_t n) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

#else

void* resize_block(void* p, size_t, size_t new_bytes) { return std::realloc(p, new_bytes); }
void free_block(void* p, size_t) { std::free(p); }
void release_pages(void*, size_t) {}

#endif

void release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace meridel
