// Compact streaming JSON writer. Callers emit object members in byte-wise key
// order; the writer places commas and escapes texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meridel::json {

class Writer {
public:
    std::string& out() { return out_; }
    std::string take() { return std::move(out_); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& uint(uint64_t v);
    Writer& sint(int64_t v);
    // Shortest round-trip form, always with a fraction or exponent; null when not finite.
    Writer& number(double v);
    Writer& null();
    Writer& boolean(bool b);
    Writer& strings(const std::vector<std::string>& list);
    // Absent values write null.
    Writer& number_or_null(const std::optional<double>& v) { return v ? number(*v) : null(); }
    Writer& string_or_null(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

private:
    void separate();
    std::string out_;
    // Per open container: whether a value has been written (for commas).
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

void escape_into(std::string& out, std::string_view s);

}  // namespace meridel::json
