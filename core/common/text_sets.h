// The hash containers of texts, all hashed by text_hash (common/same_text.h).
// Which to use when:
// - TextSet (same_text.h): owns its texts; for sets built once per call whose
//   members outlive the tables they came from.
// - ViewMap / KeySet: keyed by views into the tables (stable while the tables
//   are not changed): built once per rule, then probed per row without
//   allocating.
// - HashedIds: only the 64-bit hash of each text, 8 bytes a member; a lookup
//   may say yes for a text never added, so only where a false yes costs a
//   slower path and never a wrong answer.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/same_text.h"

namespace meridel {

// Open-addressing hash map from non-empty texts to small values.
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
    // The most slots a lookup of a member walks past its home slot: small
    // unless hashes crowd together.
    size_t longest_probe() const {
        size_t longest = 0, mask = slots_.size() - 1;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (!slots_[i].key.empty()) longest = std::max(longest, (i - (text_hash(slots_[i].key) & mask)) & mask);
        return longest;
    }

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

// HashedIds: a set of texts known only by their 64-bit hashes: 16 bytes or less a
// member, no copy of the text. Two texts of one hash are one member, so
// `contains` may say yes for a text never added: use it where a false yes
// only costs a slower path.
class HashedIds {
public:
    void insert(std::string_view id) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        if (place(slots_, key(id))) ++count_;
    }
    bool contains(std::string_view id) const {
        if (slots_.empty()) return false;
        const uint64_t k = key(id);
        for (size_t i = k & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == k) return true;
            if (slots_[i] == 0) return false;
        }
    }
    size_t size() const { return count_; }
    // As ViewMap::longest_probe.
    size_t longest_probe() const {
        size_t longest = 0, mask = slots_.size() - 1;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i]) longest = std::max(longest, (i - (slots_[i] & mask)) & mask);
        return longest;
    }

private:
    // 0 marks a free slot.
    static uint64_t key(std::string_view id) {
        const uint64_t h = text_hash(id);
        return h ? h : 1;
    }
    static bool place(std::vector<uint64_t>& slots, uint64_t k) {
        for (size_t i = k & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i] == k) return false;
            if (slots[i] == 0) {
                slots[i] = k;
                return true;
            }
        }
    }
    void grow() {
        std::vector<uint64_t> bigger(slots_.empty() ? 64 : slots_.size() * 2, 0);
        for (uint64_t k : slots_)
            if (k) place(bigger, k);
        slots_.swap(bigger);
    }
    std::vector<uint64_t> slots_;  // a power of two in size
    size_t count_ = 0;
};

}  // namespace meridel
