// UTF-8 as feeds and archives actually carry it: validation and lenient
// decoding that replaces each maximal invalid subsequence with U+FFFD.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace meridel::utf8 {

// Length of the well-formed sequence at s[i] with its scalar in `cp`, or 0.
size_t sequence_at(std::string_view s, size_t i, char32_t& cp);
bool valid(std::string_view s);
// Appends `s` to `out` with each maximal invalid subsequence replaced by U+FFFD.
void decode_lossy(std::string_view s, std::string& out);
std::string decode_lossy(std::string_view s);

}  // namespace meridel::utf8
