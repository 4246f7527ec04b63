// Owned, mutable bytes: a decompressed member lives in one of these and the
// table parsed from it keeps the same memory as its text.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/pod_array.h"

namespace meridel {

class Bytes : public PodArray<char> {
public:
    Bytes() = default;
    explicit Bytes(size_t capacity) { reserve(capacity); }
    std::string_view view() const { return {data(), size()}; }
};

}  // namespace meridel
