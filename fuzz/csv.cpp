// One CSV member read into a table. Input: a file name on the first line (a
// known one picks that file's rules; anything else picks one by its length),
// then the member's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "csv/text.h"
#include "scan/schema.h"
#include "scan/table_reader.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string_view name = input.substr(0, newline);
    std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const meridel::FileSpec* spec = meridel::spec_for(name);
    if (!spec) spec = &meridel::file_specs()[name.size() % meridel::file_specs().size()];

    meridel::Limits limits = meridel::fuzz::fuzz_limits();
    // A name ending in '!' also sets the tight budgets, so their trips are reached.
    if (!name.empty() && name.back() == '!') {
        limits.max_rows = 3;
        limits.max_columns = 2;
        limits.max_notices_per_file = 1;
    }
    meridel::Bytes member(text.size());
    member.resize(text.size());
    if (!text.empty()) std::memcpy(member.data(), text.data(), text.size());
    meridel::Notices notices;
    meridel::ReadTable read = meridel::read_table(*spec, std::move(member), limits, notices);
    if (!read.table) return 0;
    const meridel::Table& table = *read.table;
    if (table.size() > limits.max_rows) std::abort();
    // Every value is valid UTF-8 and trimmed, rows kept as read hold no line
    // break, and row numbers rise.
    uint64_t last = 1;
    for (size_t r = 0; r < table.size(); ++r) {
        const meridel::RowView row = table.view(r);
        for (size_t c = 0; c < table.header.size(); ++c) {
            std::string_view field = row.field(c);
            if (!meridel::utf8::valid(field) || meridel::csv::trim(field).size() != field.size()) std::abort();
            if (row.as_read() && field.find_first_of("\r\n") != std::string_view::npos) std::abort();
        }
        uint64_t number = table.csv_row_number(r);
        if (number <= last) std::abort();
        last = number;
    }
    return 0;
}
