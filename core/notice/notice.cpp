#include "notice/notice.h"

#include <algorithm>
#include <cstring>

namespace meridel {

const char* severity_text(Severity s) {
    switch (s) {
        case Severity::INFO: return "INFO";
        case Severity::WARNING: return "WARNING";
        case Severity::ERROR: return "ERROR";
    }
    return "ERROR";
}

Notice& Notice::put(const char* key, ContextValue value) {
    auto it = std::lower_bound(context_.begin(), context_.end(), key,
                               [](const auto& e, const char* k) { return std::strcmp(e.first, k) < 0; });
    if (it != context_.end() && std::strcmp(it->first, key) == 0)
        it->second = std::move(value);
    else
        context_.emplace(it, key, std::move(value));
    return *this;
}

const ContextValue* Notice::get(std::string_view key) const {
    for (const auto& [k, v] : context_)
        if (key == k) return &v;
    return nullptr;
}

const std::string* Notice::text(std::string_view key) const {
    const ContextValue* v = get(key);
    return v ? std::get_if<std::string>(v) : nullptr;
}

std::string clip(std::string_view text) {
    // Count scalar values by their lead bytes; the text is valid UTF-8 here.
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == 120) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
            ++chars;
        }
    }
    return std::string(text);
}

bool NoticeCap::admit(const char* code) {
    bool keep = count_ < cap_;
    ++count_;
    if (!keep) {
        auto it = std::lower_bound(codes_.begin(), codes_.end(), std::string_view(code));
        if (it == codes_.end() || *it != code) codes_.insert(it, code);
    }
    return keep;
}

}  // namespace meridel
