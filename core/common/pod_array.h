// A growable array of trivially copyable values: large arrays grow by moving
// their pages rather than copying them (common/blocks.h), so growth never
// holds two copies. Eight bytes of slack follow the values, so a reader may
// load a whole word at any element.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/blocks.h"

namespace meridel {

template <class T>
class PodArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodArray() = default;
    PodArray(const PodArray&) = delete;
    PodArray& operator=(const PodArray&) = delete;
    PodArray(PodArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    PodArray& operator=(PodArray&& o) noexcept {
        if (this != &o) {
            free_block(data_, bytes(cap_));
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~PodArray() { free_block(data_, bytes(cap_)); }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void push_back(T v) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = v;
    }
    template <class It>
    void append(It first, size_t n) {
        if (size_ + n > cap_) grow(size_ + n);
        T* out = data_ + size_;
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(first[i]);
        size_ += n;
    }
    void clear() { size_ = 0; }
    // Capacity of exactly n values, when that is more than there is.
    void reserve(size_t n) {
        if (n > cap_) reallocate(n);
    }
    // Grows to n values (new ones uninitialised) or shrinks to n.
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void truncate(size_t n) {
        if (n < size_) size_ = n;
    }
    // Room for k more values, so that push_unchecked can follow.
    void ensure_room(size_t k) {
        if (size_ + k > cap_) grow(size_ + k);
    }
    void push_unchecked(T v) { data_[size_++] = v; }
    void shrink_to_fit() {
        if (cap_ == size_) return;
        if (size_ == 0) {
            free_block(data_, bytes(cap_));
            data_ = nullptr;
            cap_ = 0;
            return;
        }
        if (void* p = resize_block(data_, bytes(cap_), bytes(size_))) {
            data_ = static_cast<T*>(p);
            cap_ = size_;
        }
    }

private:
    void grow(size_t need) {
        size_t cap = cap_ < 16 ? 16 : cap_ + cap_ / 2;
        reallocate(cap < need ? need : cap);
    }
    void reallocate(size_t cap) {
        if (cap > (SIZE_MAX - kSlack) / sizeof(T)) throw std::bad_alloc();
        void* p = resize_block(data_, bytes(cap_), bytes(cap));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = cap;
    }
    static size_t bytes(size_t cap) { return cap ? cap * sizeof(T) + kSlack : 0; }
    static constexpr size_t kSlack = 8;
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace meridel
