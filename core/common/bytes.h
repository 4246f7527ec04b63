// Owned, mutable byte buffer: a decompressed member lives in one of these and
// the table parsed from it keeps the same memory as its text.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "common/huge_pages.h"

namespace meridel {

class Bytes {
public:
    Bytes() = default;
    explicit Bytes(size_t capacity) { reserve(capacity); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    Bytes& operator=(Bytes&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~Bytes() { std::free(data_); }

    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    // Grows capacity to at least n; existing bytes are kept.
    void reserve(size_t n) {
        if (n <= cap_) return;
        void* p = std::realloc(data_, n ? n : 1);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = n;
        advise_huge_pages(data_, cap_);
    }
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void append(const void* p, size_t n) {
        if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ + cap_ / 2));
        if (n) std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    // Returns unused capacity to the allocator.
    void shrink_to_fit() {
        if (cap_ == size_ || !data_) return;
        void* p = std::realloc(data_, size_ ? size_ : 1);
        if (p) {
            data_ = static_cast<char*>(p);
            cap_ = size_ ? size_ : 1;
        }
    }
    void clear() { size_ = 0; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace meridel
