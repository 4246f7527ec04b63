// Unsigned values held at the narrowest width (1, 2, 4 or 8 bytes) that fits
// every value stored so far; the array widens once when a larger value comes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/pod_array.h"

namespace meridel {

class PackedUints {
public:
    uint64_t operator[](size_t i) const { return at(base_, limit_, width_, i); }
    size_t size() const {
        switch (width_) {
            case 1: return u8_.size();
            case 2: return u16_.size();
            case 4: return u32_.size();
            default: return u64_.size();
        }
    }
    void append(const uint64_t* values, size_t n) {
        uint64_t max = 0;
        for (size_t i = 0; i < n; ++i) max = values[i] > max ? values[i] : max;
        append(values, n, max);
    }
    // As append, for callers that know the largest of the values.
    void append(const uint64_t* values, size_t n, uint64_t max) {
        if (max > limit_) fit(max);
        switch (width_) {
            case 1: u8_.append(values, n); break;
            case 2: u16_.append(values, n); break;
            case 4: u32_.append(values, n); break;
            default: u64_.append(values, n); break;
        }
        refresh();
    }
    void push_back(uint64_t v) { append(&v, 1, v); }
    void set(size_t i, uint64_t v) {
        if (v > limit_) {
            fit(v);
            refresh();
        }
        switch (width_) {
            case 1: u8_[i] = static_cast<uint8_t>(v); break;
            case 2: u16_[i] = static_cast<uint16_t>(v); break;
            case 4: u32_[i] = static_cast<uint32_t>(v); break;
            default: u64_[i] = v; break;
        }
    }

    // Raw access for loops that read many values of one stretch.
    unsigned width() const { return width_; }
    const void* raw() const { return base_; }
    // One unaligned word load and a mask: the arrays keep a word of slack.
    static uint64_t at(const void* raw, uint64_t mask, unsigned width, size_t i) {
        uint64_t v;
        std::memcpy(&v, static_cast<const char*>(raw) + i * width, 8);
        return v & mask;
    }
    uint64_t mask() const { return limit_; }
    void shrink_to_fit() {
        u8_.shrink_to_fit();
        u16_.shrink_to_fit();
        u32_.shrink_to_fit();
        u64_.shrink_to_fit();
        refresh();
    }

private:
    static unsigned width_for(uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFu ? 4 : 8; }
    void fit(uint64_t max) {
        unsigned need = width_for(max);
        if (need <= width_) return;
        size_t n = size();
        PodArray<uint64_t> all;
        for (size_t i = 0; i < n; ++i) all.push_back((*this)[i]);
        limit_ = need == 8 ? UINT64_MAX : (uint64_t{1} << (8 * need)) - 1;
        u8_ = {};
        u16_ = {};
        u32_ = {};
        u64_ = {};
        width_ = need;
        switch (width_) {
            case 2: u16_.append(all.data(), n); break;
            case 4: u32_.append(all.data(), n); break;
            default: u64_.append(all.data(), n); break;
        }
    }
    void refresh() {
        switch (width_) {
            case 1: base_ = reinterpret_cast<const char*>(u8_.data()); break;
            case 2: base_ = reinterpret_cast<const char*>(u16_.data()); break;
            case 4: base_ = reinterpret_cast<const char*>(u32_.data()); break;
            default: base_ = reinterpret_cast<const char*>(u64_.data()); break;
        }
    }
    const char* base_ = nullptr;  // the array in use
    unsigned width_ = 1;
    uint64_t limit_ = 0xFF;  // the largest value the current width holds
    PodArray<uint8_t> u8_;
    PodArray<uint16_t> u16_;
    PodArray<uint32_t> u32_;
    PodArray<uint64_t> u64_;
};

}  // namespace meridel
