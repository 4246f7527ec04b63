// One member read row by row, for readers that keep only what they select.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/schema.h"
#include "scan/table_reader.h"
#include "zip/archive.h"

namespace meridel {

class StreamedTable {
public:
    struct Opened {
        std::unique_ptr<StreamedTable> reader;  // null when there is no usable header
        bool incomplete = false;
        std::optional<std::string> error;       // the member could not be opened
    };
    static Opened open(zip::Archive& archive, size_t index, const FileSpec& spec, const Limits& limits,
                       uint64_t row_limit, uint64_t max_record_bytes, Notices& notices);

    const std::vector<std::string>& header() const { return reader_->header(); }
    bool next(Notices& notices) { return reader_->next(notices); }
    std::string_view field(size_t i) const { return reader_->field(i); }
    uint64_t csv_row_number() const { return reader_->csv_row_number(); }
    // The current row's fields concatenated, and where each ends.
    std::string_view row_text();
    const uint64_t* row_ends() const { return ends_.data(); }
    void finish(Notices& notices) { reader_->finish(notices); }
    bool tripped() const { return reader_->tripped(); }

private:
    Bytes data_;
    std::unique_ptr<TableReader> reader_;
    std::string text_;
    std::vector<uint64_t> ends_;
};

}  // namespace meridel
