/*
 * Parses one CSV member held in a writable buffer into trimmed rows and emits notices for its
 * structural defects. open or open_window builds a TableReader, read_header checks its header, and
 * next then yields the kept rows one at a time. Each row is left where it was read, compacted
 * inside its own bytes, or decoded into a copy. finish emits the whitespace and notice-cap
 * summaries once. read_table, add_current_row and finish_table drive a reader into a Table whose
 * text is the same buffer the reader rewrites.
 */
#include "scan/table_reader.h"

#include <algorithm>
#include <cstring>

#include "common/blocks.h"
#include "common/utf8.h"
#include "csv/text.h"

namespace meridel {

uint64_t delimiter_guard(uint64_t max_columns) {
    // The multiplication saturates at UINT64_MAX. 200 columns give 800, which is raised to the
    // floor of 4096, while 2000 columns give 8000.
    uint64_t four = max_columns > UINT64_MAX / 4 ? UINT64_MAX : max_columns * 4;
    return std::max<uint64_t>(four, 4096);
}

Notice read_failure(std::string_view filename, std::string_view message) {
    return Notice("unreadable_file", Severity::ERROR).with("filename", filename).with("message", message);
}

Notice budget_failure(std::string_view filename, std::string_view message, uint64_t size, const Limits& limits,
                      uint64_t remaining) {
    // Names every budget the size exceeds; a size within both gives an empty list.
    std::vector<std::string> budgets;
    if (size > limits.max_entry_bytes) budgets.emplace_back("max_entry_bytes");
    if (size > remaining) budgets.emplace_back("max_total_bytes");
    return read_failure(filename, message).with("budgets", std::move(budgets));
}

Notice csv_parsing_failed(std::string_view filename, uint64_t row, std::string_view message) {
    return Notice("csv_parsing_failed", Severity::ERROR)
        .with("filename", filename)
        .with("csvRowNumber", row)
        .with("message", message);
}

namespace {

// Copies a name out of the member piece by piece, giving back each piece's
// pages at once (the header's bytes are never read again): a member that is
// one huge line then costs its size once, not twice.
std::string take_name(std::string_view text) {
    constexpr size_t kPiece = size_t{16} << 20;
    std::string name;
    name.reserve(text.size());
    for (size_t at = 0; at < text.size(); at += kPiece) {
        std::string_view piece = text.substr(at, kPiece);
        name.append(piece);
        // Each piece is released only after it has been appended, so its bytes are read before
        // they are given back.
        release_pages(const_cast<char*>(piece.data()), piece.size());
    }
    return name;
}

}  // namespace

Notice delimiter_guard_failure(std::string_view filename, uint64_t line, uint64_t guard) {
    std::string message = "line " + std::to_string(line) + " has more than " + std::to_string(guard) +
                          " delimiters outside quotes (the delimiter guard: 4 \xC3\x97 max_columns, at least 4096)";
    return read_failure(filename, message)
        .with("lineNumber", line)
        .with("budgets", std::vector<std::string>{"max_columns"})
        .with("delimiterGuard", guard);
}

// The parser gets parser_guard, which open_window sets to UINT64_MAX. guard_ always holds the
// guard derived from max_columns and appears only in trip notices. Both caps share the per-file
// notice limit.
TableReader::TableReader(const FileSpec& spec, char* data, size_t size, size_t start, uint64_t parser_guard,
                         const Limits& limits, uint64_t row_limit)
    : spec_(spec),
      data_(data),
      parser_(data, size, start, parser_guard),
      guard_(delimiter_guard(limits.max_columns)),
      row_limit_(row_limit),
      empty_rows_(limits.max_notices_per_file),
      others_(limits.max_notices_per_file) {}

TableReader::Opened TableReader::open(const FileSpec& spec, char* data, size_t size, const Limits& limits,
                                      uint64_t row_limit, Notices& notices) {
    Opened result;
    // An empty member gives empty_file and no reader, with incomplete left false.
    if (size == 0) {
        notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
        return result;
    }
    // A leading UTF-8 byte-order mark is skipped by starting the parser at byte 3.
    size_t start = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    std::unique_ptr<TableReader> reader(
        new TableReader(spec, data, size, start, delimiter_guard(limits.max_columns), limits, row_limit));
    return read_header(std::move(reader), limits, notices);
}

TableReader::Opened TableReader::open_window(const FileSpec& spec, char* data, size_t size, size_t start,
                                             const Limits& limits, uint64_t row_limit, Notices& notices) {
    // The parser runs unguarded because a windowed caller applies the delimiter guard itself.
    std::unique_ptr<TableReader> reader(new TableReader(spec, data, size, start, UINT64_MAX, limits, row_limit));
    return read_header(std::move(reader), limits, notices);
}

void TableReader::next_window(char* data, size_t size) {
    // Only data_ and the parser change. records_, the caps and the trim sample carry over, so row
    // numbers continue across windows and caps count the whole member.
    data_ = data;
    parser_.reset(data, size, 0, UINT64_MAX);
}

void TableReader::stop(Notices& notices, Notice failure) {
    notices.push_back(std::move(failure));
    // With tripped_ set, later next calls return false and callers see the read as incomplete.
    tripped_ = true;
    finish(notices);
}

TableReader::Opened TableReader::read_header(std::unique_ptr<TableReader> reader, const Limits& limits,
                                             Notices& notices) {
    Opened result;
    const FileSpec& spec = reader->spec_;
    auto& parser = reader->parser_;
    // A member with no record reports empty_file. A guard tripped on the header reports the guard
    // failure and marks the read incomplete. Neither case returns a reader.
    switch (parser.next()) {
        case csv::InPlaceParser::Status::End:
            notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
            return result;
        case csv::InPlaceParser::Status::Tripped:
            reader->trip_notice(notices);
            result.incomplete = true;
            return result;
        case csv::InPlaceParser::Status::Record:
            break;
    }
    size_t count = parser.field_count();
    // Too many columns ends the read before any name is copied: no reader, and the read is marked
    // incomplete.
    if (count > limits.max_columns) {
        notices.push_back(read_failure(spec.name, std::to_string(count) + " columns exceed the " +
                                                      std::to_string(limits.max_columns) + "-column limit")
                              .with("budgets", std::vector<std::string>{"max_columns"}));
        result.incomplete = true;
        return result;
    }
    auto& header = reader->header_;
    header.reserve(count);
    bool replaced = false;
    for (size_t i = 0; i < count; ++i) {
        std::string_view raw = parser.field(i);
        // Valid UTF-8 is used as it stands; otherwise it is decoded lossily into decoded, which
        // must outlive trimmed.
        const bool valid = utf8::valid(raw);
        std::string decoded = valid ? std::string() : utf8::decode_lossy(raw);
        std::string_view text = valid ? raw : std::string_view(decoded);
        std::string_view trimmed = csv::trim(text);
        if (trimmed.size() != text.size()) {
            // The first trimmed name becomes the sample, at row 1 and keyed by its own trimmed
            // name. Every trimmed name adds to the count finish reports.
            if (!reader->trim_sample_) reader->trim_sample_ = TrimSample{1, clip(trimmed), clip(text)};
            ++reader->trimmed_count_;
        }
        replaced |= csv::has_replacement(trimmed);
        // Valid names still point into the member buffer and are copied piece by piece; decoded
        // names are already separate strings. The raw header bytes are released afterwards, as
        // nothing reads them again.
        header.push_back(valid ? take_name(trimmed) : std::string(trimmed));
        release_pages(const_cast<char*>(raw.data()), raw.size());
    }
    // One invalid_character notice covers the whole header, however many names hold replacement
    // characters.
    if (replaced)
        notices.push_back(
            Notice("invalid_character", Severity::ERROR).with("filename", spec.name).with("csvRowNumber", uint64_t{1}));
    for (size_t i = 0; i < count; ++i) {
        // Every empty name warns on its own and is kept out of the duplicate check. For a header
        // a,b,a,a, each later a gives a duplicated_column notice, two in all, and the first a
        // gives none.
        if (header[i].empty()) {
            notices.push_back(Notice("empty_column_name", Severity::WARNING).with("filename", spec.name));
        } else if (std::find(header.begin(), header.begin() + i, header[i]) != header.begin() + i) {
            notices.push_back(
                Notice("duplicated_column", Severity::ERROR).with("filename", spec.name).with("fieldName", clip(header[i])));
        }
    }
    // Each required column absent from the header gives one error, but the reader is still
    // returned.
    for (const char* column : spec.required_columns)
        if (std::find(header.begin(), header.end(), column) == header.end())
            notices.push_back(
                Notice("missing_required_column", Severity::ERROR).with("filename", spec.name).with("fieldName", column));
    // next writes ends_[i] for every column, so it is sized once here.
    reader->ends_.resize(count);
    result.reader = std::move(reader);
    return result;
}

std::vector<std::string> TableReader::take_header() {
    // The clipped copies left in header_ keep the column count that next compares against and the
    // names later notices cite, while the caller gets the full names.
    std::vector<std::string> names = std::move(header_);
    header_.clear();
    for (const std::string& name : names) header_.push_back(clip(name));
    return names;
}

void TableReader::trip_notice(Notices& notices) {
    notices.push_back(delimiter_guard_failure(spec_.name, parser_.trip_line(), guard_));
}

void TableReader::capped(Notices& notices, Notice notice, bool empty_row) {
    // Empty-row notices have their own cap, so a run of blank lines does not use up the allowance
    // for other codes. What a cap does not admit is counted in the summary finish emits.
    NoticeCap& cap = empty_row ? empty_rows_ : others_;
    if (cap.admit(notice.code())) notices.push_back(std::move(notice));
}

void TableReader::note_trimmed(size_t column, std::string_view untrimmed) {
    if (!trim_sample_) trim_sample_ = TrimSample{row_number_, clip(header_[column]), clip(untrimmed)};
    ++trimmed_count_;
}

std::string_view TableReader::field_span() const {
    size_t n = ends_.size();
    // For a delimited row, this span includes the delimiter bytes between fields.
    return {data_ + row_offset_, static_cast<size_t>(n ? ends_[n - 1] : 0)};
}

std::string_view TableReader::field(size_t i) const {
    // In a delimited row, each field after the first starts one byte past the previous end,
    // skipping the delimiter. With ends {3, 7}, field 1 starts at byte 4 and has length 3.
    uint64_t b = i ? ends_[i - 1] + (delimited_ ? 1 : 0) : 0;
    const char* base = in_place_ ? data_ + row_offset_ : copy_.data();
    return {base + b, static_cast<size_t>(ends_[i] - b)};
}

bool TableReader::next(Notices& notices) {
    // Once reading has tripped or finished, it never resumes.
    if (tripped_ || finished_) return false;
    const size_t columns = header_.size();
    for (;;) {
        switch (parser_.next()) {
            case csv::InPlaceParser::Status::End:
                return false;
            case csv::InPlaceParser::Status::Tripped:
                trip_notice(notices);
                tripped_ = true;
                finish(notices);
                return false;
            case csv::InPlaceParser::Status::Record:
                break;
        }
        // records_ starts at 1 for the header, so the first data record has n = 1 and row number
        // 2. Every record is counted, including those dropped below, which leaves gaps that the
        // table stores as jumps.
        uint64_t n = records_++;
        row_number_ = n + 1;
        // With row_limit 3, records 1 to 3 are read, and the fourth ends reading with
        // too_many_rows at row number 5.
        if (n > row_limit_) {
            notices.push_back(
                Notice("too_many_rows", Severity::ERROR).with("filename", spec_.name).with("rowNumber", n + 1));
            tripped_ = true;
            finish(notices);
            return false;
        }
        size_t count = parser_.field_count();
        // A row of the wrong length is skipped, not padded, and its number is still used up.
        if (count != columns) {
            capped(notices,
                   Notice("invalid_row_length", Severity::ERROR)
                       .with("filename", spec_.name)
                       .with("csvRowNumber", row_number_)
                       .with("rowLength", uint64_t{count})
                       .with("headerCount", uint64_t{columns}),
                   false);
            continue;
        }

        bool lossy = false;
        // UTF-8 is checked only when the parser reports high(). One invalid field sends the whole
        // row to the decoding path.
        if (parser_.high())
            for (size_t i = 0; i < count && !lossy; ++i) lossy = !utf8::valid(parser_.field(i));

        bool any_value = false;
        bool any_replacement = false;
        bool kept_as_read = false;
        if (!lossy && parser_.plain()) {
            // The common row: keep it exactly where it was read, unless a
            // value needs trimming.
            kept_as_read = true;
            row_offset_ = parser_.record_begin();
            for (size_t i = 0; i < count && kept_as_read; ++i) {
                std::string_view value = parser_.field(i);
                kept_as_read = csv::trim(value).size() == value.size();
                // Ends are measured from the record's start to each field's end, so they include
                // earlier fields and their delimiters, which field() skips by one byte.
                ends_[i] = static_cast<uint64_t>(value.data() + value.size() - (data_ + row_offset_));
                any_value |= !value.empty();
            }
            // The loop stops at the first field that needs trimming. The ends and any_value found
            // so far are then discarded, and the compacting path below redoes the row.
            if (kept_as_read) {
                in_place_ = true;
                delimited_ = true;
                // Replacement characters are searched for across the whole row span at once, and
                // only when the parser reports high().
                if (parser_.high()) any_replacement = csv::has_replacement(field_span());
            } else {
                any_value = false;
            }
        }
        if (kept_as_read) {
        } else if (!lossy) {
            // Trim each field and close the gaps, inside the record's own bytes.
            in_place_ = true;
            delimited_ = false;
            row_offset_ = parser_.record_begin();
            // Trimmed values are packed one after another from the record's own start, rewriting
            // the member buffer. memmove tolerates overlap, and the move is skipped when a value
            // already sits in place.
            char* out = data_ + row_offset_;
            uint64_t used = 0;
            for (size_t i = 0; i < count; ++i) {
                std::string_view raw = parser_.field(i);
                std::string_view value = csv::trim(raw);
                if (value.size() != raw.size()) note_trimmed(i, raw);
                if (value.data() != out + used) std::memmove(out + used, value.data(), value.size());
                used += value.size();
                ends_[i] = used;
                any_value |= !value.empty();
            }
            if (parser_.high()) any_replacement = csv::has_replacement({out, used});
        } else {
            // The decoded row lives in copy_, outside the buffer, so the table must copy it.
            in_place_ = false;
            delimited_ = false;
            copy_.clear();
            for (size_t i = 0; i < count; ++i) {
                scratch_.clear();
                utf8::decode_lossy(parser_.field(i), scratch_);
                std::string_view value = csv::trim(scratch_);
                if (value.size() != scratch_.size()) note_trimmed(i, scratch_);
                copy_.append(value);
                ends_[i] = copy_.size();
                any_value |= !value.empty();
            }
            // This forces the per-field scan below, which finds which fields took replacement
            // characters.
            any_replacement = true;
        }
        // A row whose fields are all empty after trimming is reported under the empty-row cap and
        // skipped.
        if (!any_value) {
            capped(notices,
                   Notice("empty_row", Severity::WARNING).with("filename", spec_.name).with("csvRowNumber", row_number_),
                   true);
            continue;
        }
        if (any_replacement)
            for (size_t i = 0; i < count; ++i)
                if (csv::has_replacement(field(i)))
                    capped(notices,
                           Notice("invalid_character", Severity::ERROR)
                               .with("filename", spec_.name)
                               .with("csvRowNumber", row_number_)
                               .with("fieldName", clip(header_[i])),
                           false);
        return true;
    }
}

void TableReader::finish(Notices& notices) {
    // Repeat calls do nothing, so stop, a trip, the row limit and finish_table can all call it.
    if (finished_) return;
    finished_ = true;
    if (trim_sample_)
        notices.push_back(Notice("leading_or_trailing_whitespaces", Severity::WARNING)
                              .with("filename", spec_.name)
                              .with("csvRowNumber", trim_sample_->row)
                              .with("fieldName", trim_sample_->field)
                              .with("fieldValue", trim_sample_->value)
                              .with("trimmedCount", trimmed_count_));
    // Severity is ERROR when any other notice was dropped and WARNING when only empty-row notices
    // were. For example, five suppressed empty rows and nothing else give a WARNING with count 5.
    // The codes of both caps are merged without repeats and sorted.
    uint64_t suppressed = others_.suppressed() + empty_rows_.suppressed();
    if (suppressed) {
        std::vector<std::string> codes = others_.suppressed_codes();
        for (const auto& c : empty_rows_.suppressed_codes())
            if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
        std::sort(codes.begin(), codes.end());
        notices.push_back(Notice("notice_limit_reached", others_.suppressed() ? Severity::ERROR : Severity::WARNING)
                              .with("filename", spec_.name)
                              .with("suppressedCount", suppressed)
                              .with("suppressedCodes", std::move(codes)));
    }
}

ReadTable read_table(const FileSpec& spec, Bytes member, const Limits& limits, Notices& notices) {
    ReadTable result;
    Table table;
    size_t size = member.size();
    // The table adopts the member first, so the buffer the reader parses and rewrites is the
    // table's own text, and in-place rows refer to it by offset.
    table.adopt_text(std::move(member));
    char* data = table.text_data();
    auto opened = TableReader::open(spec, data, size, limits, limits.max_rows, notices);
    // With no reader there is no table, and incomplete is passed through.
    if (!opened.reader) {
        result.incomplete = opened.incomplete;
        return result;
    }
    TableReader& reader = *opened.reader;
    table.header = reader.take_header();
    while (reader.next(notices)) add_current_row(table, reader, 0);
    return finish_table(std::move(table), reader, notices);
}

void add_current_row(Table& table, const TableReader& reader, uint64_t window) {
    // In-place offsets are shifted by the window's start in the table's text; other rows are
    // copied into the side buffer.
    if (reader.in_place())
        table.add_row_in_place(window + reader.row_offset(), reader.row_ends().data(), reader.delimited(),
                               reader.csv_row_number());
    else
        table.add_row_copy(reader.row_copy(), reader.row_ends().data(), reader.csv_row_number());
}

ReadTable finish_table(Table table, TableReader& reader, Notices& notices) {
    ReadTable result;
    reader.finish(notices);
    const FileSpec& spec = reader.spec();
    // A header with no kept rows gives no table. empty_file is reported only when reading was not
    // stopped, since a stop has already reported its cause.
    if (table.empty()) {
        if (!reader.tripped()) notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
        result.incomplete = reader.tripped();
        return result;
    }
    table.finish_building();
    result.table = std::move(table);
    // incomplete mirrors whether reading was stopped early.
    result.incomplete = reader.tripped();
    return result;
}

}  // namespace meridel
