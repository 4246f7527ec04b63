// Open-addressing hash map from non-empty texts to small values, keyed by
// views into the tables (stable for the life of the scan result): built once
// per rule, then probed per child row without allocating.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "common/same_text.h"

namespace meridel {

template <class V>
class ViewMap {
public:
    explicit ViewMap(size_t expected = 0) { rehash(capacity_for(expected)); }

    // The value under `key`, inserted default-constructed when new. `key`
    // must be non-empty.
    V& operator[](std::string_view key) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        Slot& slot = slots_[slot_of(key)];
        if (slot.key.empty()) {
            slot.key = key;
            ++size_;
        }
        return slot.value;
    }
    const V* find(std::string_view key) const {
        if (key.empty()) return nullptr;
        const Slot& slot = slots_[slot_of(key)];
        return slot.key.empty() ? nullptr : &slot.value;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    size_t size() const { return size_; }

private:
    struct Slot {
        std::string_view key;  // empty: unused
        [[no_unique_address]] V value{};  // sets take no room for it
    };
    static size_t capacity_for(size_t n) {
        size_t cap = 16;
        while (cap < n * 2) cap *= 2;
        return cap;
    }
    // The slot holding `key`, or the free slot where it belongs.
    size_t slot_of(std::string_view key) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = text_hash(key) & mask;; i = (i + 1) & mask)
            if (slots_[i].key.empty() || same_text(slots_[i].key, key)) return i;
    }
    void rehash(size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot());
        for (Slot& s : old)
            if (!s.key.empty()) slots_[slot_of(s.key)] = std::move(s);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// A set of texts: the non-empty values of a parent column.
class KeySet {
public:
    explicit KeySet(size_t expected = 0) : map_(expected) {}
    void insert(std::string_view key) {
        if (!key.empty()) map_[key];
    }
    bool contains(std::string_view key) const { return map_.contains(key); }
    size_t size() const { return map_.size(); }

private:
    struct Empty {};
    ViewMap<Empty> map_;
};

}  // namespace meridel
