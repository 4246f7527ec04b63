// Tables built in tests, row by row from texts.
#pragma once
#include <string>
#include <vector>

#include "scan/table.h"

// Each row's fields are joined into one text with cumulative end offsets: {"A","bc"} gives "Abc"
// with ends {1,3}. Rows are numbered from 2, and finish_building runs once after every row is
// added.
inline meridel::Table table_of(std::vector<std::string> header, const std::vector<std::vector<std::string>>& rows) {
    meridel::Table t;
    t.header = std::move(header);
    uint64_t number = 2;
    for (const auto& row : rows) {
        std::string text;
        std::vector<uint64_t> ends;
        for (const auto& field : row) {
            text += field;
            ends.push_back(text.size());
        }
        t.add_row_copy(text, ends.data(), number++);
    }
    t.finish_building();
    return t;
}
