// Writing a feed archive: tables as CSV members, rows streamed one at a time,
// and untouched members copied from the source as stored.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scan/table.h"
#include "zip/archive.h"
#include "zip/writer.h"

namespace meridel {

class CsvMember;

class ZipOutput {
public:
    static std::variant<ZipOutput, std::string> create(const std::string& path);
    ZipOutput(ZipOutput&&) noexcept;
    ZipOutput& operator=(ZipOutput&&) noexcept;
    ~ZipOutput();

    // Writes a whole table; returns its row count.
    std::variant<uint64_t, std::string> table(const std::string& name, const Table& table);

    // A member written row by row: begin_rows, then row() per kept row, then
    // end_rows for the count. Each row is given as its field count and the
    // field texts through `field(i)`.
    std::optional<std::string> begin_rows(const std::string& name, const std::vector<std::string>& header);
    template <class FieldAt>
    std::optional<std::string> row(size_t count, FieldAt&& field) {
        if (count != columns_) return row_length_error(count);
        for (size_t i = 0; i < count; ++i) add_field(i, field(i));
        return end_record(count);
    }
    std::variant<uint64_t, std::string> end_rows();

    // Copies, as stored, the source members named in `names` that are safe to copy.
    std::optional<std::string> passthrough(zip::Archive& source, const std::vector<std::string>& names);
    // Discards everything written and starts an empty archive in the same file.
    std::optional<std::string> restart();
    std::optional<std::string> finish();

    const std::vector<std::string>& written_names() const { return written_names_; }

private:
    explicit ZipOutput(zip::Writer writer);
    void add_field(size_t index, std::string_view value);
    std::optional<std::string> end_record(size_t count);
    std::optional<std::string> row_length_error(size_t count);
    std::optional<std::string> flush();
    std::optional<std::string> write_row_view(const RowView& row);

    zip::Writer writer_;
    std::vector<std::string> written_names_;
    // The member being written.
    std::string name_;
    size_t columns_ = 0;
    uint64_t rows_ = 0;
    std::string buffer_;
    bool record_empty_ = true;
};

// Writes `tables` in name order, then copies `passthrough_names` from the
// source archive at `source_path` when given.
std::optional<std::string> write_zip(const std::map<std::string, Table>& tables,
                                     const std::optional<std::pair<std::string, std::vector<std::string>>>& source,
                                     const std::string& destination);

}  // namespace meridel
