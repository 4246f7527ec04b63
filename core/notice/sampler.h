// The per-file notice cap of one checking phase: the first `limit` ERROR and
// the first `limit` other notices of a file are kept, the rest are counted and
// summarised once per file when the phase finishes.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "notice/notice.h"

namespace meridel {

class Sampler {
public:
    explicit Sampler(uint64_t limit) : limit_(limit) {}

    // Appends `notice` to `out` or suppresses it.
    void push(Notices& out, Notice notice) {
        if (admit(notice.severity(), notice.code())) out.push_back(std::move(notice));
    }
    // As push, but builds the notice only when it is kept: rules that may fire
    // on millions of rows stay allocation-free once the cap is reached.
    template <class Make>
    void push_lazy(Notices& out, const char* code, Severity severity, Make&& make) {
        if (admit(severity, code)) out.push_back(make());
    }

    // Takes over what `part` saw after everything this sampler has seen: the
    // notices it kept (`kept`, in order) are offered again here, those it
    // suppressed count as suppressed. A file's rows checked in pieces on
    // several threads thus keep exactly the notices one pass would keep.
    void append(Sampler&& part, Notices&& kept, Notices& out);

    uint64_t errors() const { return errors_; }
    uint64_t others() const { return others_; }
    // Notices offered beyond the limit, over both classes.
    uint64_t over() const;
    const std::set<std::string_view>& suppressed() const { return suppressed_; }

private:
    // Counts the notice; true when it is to be kept.
    bool admit(Severity severity, const char* code);

    uint64_t limit_;
    uint64_t errors_ = 0;
    uint64_t others_ = 0;
    std::set<std::string_view> suppressed_;  // codes are program literals
};

class Samplers {
public:
    explicit Samplers(uint64_t limit) : limit_(limit) {}

    uint64_t limit() const { return limit_; }
    // The sampler of `file`, created on first use.
    Sampler& file(std::string_view file);
    // Appends one "notice_limit_reached" per file that suppressed anything, in
    // ascending order of file name.
    void finish(Notices& out) &&;

private:
    uint64_t limit_;
    std::map<std::string, Sampler, std::less<>> files_;
};

}  // namespace meridel
