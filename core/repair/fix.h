// One change a repair made, as the fix log reports it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "notice/notice.h"

namespace meridel {

struct Fix {
    const char* action;  // "trim_whitespace", "default_value", "clear_reference" or "drop_entity"
    std::string filename;
    uint64_t csv_row_number = 0;
    std::optional<std::string> field;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    std::string triggered_by;
};

using FixLog = std::vector<Fix>;

void write_fixes(json::Writer& w, const FixLog& fixes);

// A notice's csvRowNumber when it is an unsigned integer.
std::optional<uint64_t> context_row(const Notice& notice);

}  // namespace meridel
