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
    const meridel::fuzz::CsvInput input = meridel::fuzz::csv_input(data, size);
    const meridel::FileSpec* spec = input.spec;
    const std::string_view text = input.text;
    const meridel::Limits& limits = input.limits;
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
