#include "notice/sampler.h"

#include <vector>

namespace meridel {

bool Sampler::admit(Severity severity, const char* code) {
    uint64_t& count = severity == Severity::ERROR ? errors_ : others_;
    bool keep = count < limit_;
    ++count;
    if (!keep) suppressed_.insert(code);
    return keep;
}

void Sampler::append(Sampler&& part, Notices&& kept, Notices& out) {
    uint64_t kept_errors = 0, kept_others = 0;
    for (Notice& notice : kept) {
        ++(notice.severity() == Severity::ERROR ? kept_errors : kept_others);
        if (admit(notice.severity(), notice.code())) out.push_back(std::move(notice));
    }
    // The part suppressed only past its own limit, which the notices it kept
    // have brought this sampler to as well.
    errors_ += part.errors_ - kept_errors;
    others_ += part.others_ - kept_others;
    suppressed_.insert(part.suppressed_.begin(), part.suppressed_.end());
}

uint64_t Sampler::over() const {
    auto excess = [this](uint64_t n) { return n > limit_ ? n - limit_ : 0; };
    return excess(errors_) + excess(others_);
}

Sampler& Samplers::file(std::string_view file) {
    auto it = files_.find(file);
    if (it == files_.end()) it = files_.emplace(std::string(file), Sampler(limit_)).first;
    return it->second;
}

void Samplers::finish(Notices& out) && {
    for (const auto& [name, sampler] : files_) {
        uint64_t over = sampler.over();
        if (over == 0) continue;
        std::vector<std::string> codes(sampler.suppressed().begin(), sampler.suppressed().end());
        Severity severity = sampler.errors() > limit_ ? Severity::ERROR : Severity::WARNING;
        out.push_back(Notice("notice_limit_reached", severity)
                          .with("filename", name)
                          .with("suppressedCodes", std::move(codes))
                          .with("suppressedCount", over));
    }
    files_.clear();
}

}  // namespace meridel
