// Why repair or crop must decline a feed that was not read whole, in one line
// that names the budget to raise where one would help.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notice/notice.h"
#include "scan/limits.h"

namespace meridel {

// `codes`: the notice codes the caller acts on (a capped file that suppressed
// one of them is a reason too); absent when the caller depends on none.
// `verb`: "repair" or "crop".
std::optional<std::string> refusal(const Notices& notices, const std::set<std::string>& files, const Limits& limits,
                                   const std::vector<std::string_view>* codes, std::string_view verb);

}  // namespace meridel
