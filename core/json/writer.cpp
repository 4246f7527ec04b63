#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace meridel::json {

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) out_.push_back(',');
        has_value_.back() = true;
    }
}

Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    has_value_.push_back(false);
    return *this;
}
Writer& Writer::end_object() {
    out_.push_back('}');
    has_value_.pop_back();
    return *this;
}
Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    has_value_.push_back(false);
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    has_value_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view k) {
    separate();
    escape_into(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}
Writer& Writer::string(std::string_view s) {
    separate();
    escape_into(out_, s);
    return *this;
}
Writer& Writer::uint(uint64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}
Writer& Writer::sint(int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}
Writer& Writer::number(double v) {
    if (!std::isfinite(v)) return null();
    separate();
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, r.ptr - buf);
    out_.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
    return *this;
}
Writer& Writer::null() {
    separate();
    out_.append("null");
    return *this;
}
Writer& Writer::boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
    return *this;
}
Writer& Writer::strings(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& s : list) string(s);
    return end_array();
}

void escape_into(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace meridel::json
