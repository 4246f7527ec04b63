// A set of texts known only by their 64-bit hashes: 16 bytes or less a
// member, no copy of the text. Two texts of one hash are one member, so
// `contains` may say yes for a text never added: use it where a false yes
// only costs a slower path.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/same_text.h"

namespace meridel {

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
