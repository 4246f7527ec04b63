#include "output/zip_output.h"

#include <cstring>
#include <unordered_set>

#include "common/text_forms.h"
#include "scan/schema.h"
#include "zip/open_archive.h"

namespace meridel {

namespace {

constexpr size_t kCsvBuffer = 8192;

bool needs_quotes(std::string_view v) {
    for (char c : v)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

void append_field(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (char c : v) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string ascii_folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = ascii_lower(c);
    return folded;
}

// Names that could land outside the extraction folder or mean something else there.
bool unsafe_name(std::string_view name) {
    if (name.find('\\') != std::string_view::npos || (!name.empty() && name[0] == '/')) return true;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

ZipOutput::ZipOutput(zip::Writer writer) : writer_(std::move(writer)) {}
ZipOutput::ZipOutput(ZipOutput&&) noexcept = default;
ZipOutput& ZipOutput::operator=(ZipOutput&&) noexcept = default;
ZipOutput::~ZipOutput() = default;

std::variant<ZipOutput, std::string> ZipOutput::create(const std::string& path) {
    auto writer = zip::Writer::create(path);
    if (auto* error = std::get_if<std::string>(&writer)) return "cannot create " + path + ": " + *error;
    return ZipOutput(std::move(std::get<zip::Writer>(writer)));
}

std::optional<std::string> ZipOutput::flush() {
    if (buffer_.empty()) return std::nullopt;
    auto error = writer_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return error;
}

void ZipOutput::add_field(size_t index, std::string_view value) {
    if (index) buffer_.push_back(',');
    append_field(buffer_, value);
    if (!value.empty()) record_empty_ = false;
}

std::optional<std::string> ZipOutput::end_record(size_t count) {
    if (count <= 1 && record_empty_) buffer_.append("\"\"");
    buffer_.push_back('\n');
    record_empty_ = true;
    ++rows_;
    if (buffer_.size() >= kCsvBuffer)
        if (auto error = flush()) return "cannot write " + name_ + " row: " + *error;
    return std::nullopt;
}

std::optional<std::string> ZipOutput::row_length_error(size_t count) {
    return "cannot write " + name_ + " row: found record with " + std::to_string(count) +
           " fields, but the previous record has " + std::to_string(columns_) + " fields";
}

std::optional<std::string> ZipOutput::begin_rows(const std::string& name, const std::vector<std::string>& header) {
    if (auto error = writer_.begin_member(name, zip::dos_time_now())) return "cannot write " + name + ": " + *error;
    name_ = name;
    columns_ = header.size();
    rows_ = 0;
    buffer_.clear();
    buffer_.reserve(kCsvBuffer + 1024);
    record_empty_ = true;
    for (size_t i = 0; i < header.size(); ++i) add_field(i, header[i]);
    if (header.size() <= 1 && record_empty_) buffer_.append("\"\"");
    buffer_.push_back('\n');
    record_empty_ = true;
    if (buffer_.size() >= kCsvBuffer)
        if (auto error = flush()) return "cannot write " + name + " header: " + *error;
    return std::nullopt;
}

std::variant<uint64_t, std::string> ZipOutput::end_rows() {
    if (auto error = flush()) return "cannot finish " + name_ + ": " + *error;
    written_names_.push_back(name_);
    return rows_;
}

std::optional<std::string> ZipOutput::write_row_view(const RowView& row) {
    // A row kept as read is its own CSV record unless a field holds a quote.
    if (row.as_read() && columns_ > 1) {
        std::string_view text = row.delimited_text(columns_);
        if (!std::memchr(text.data(), '"', text.size())) {
            buffer_.append(text);
            return end_record(columns_);
        }
    }
    return this->row(columns_, [&](size_t i) { return row.field(i); });
}

std::variant<uint64_t, std::string> ZipOutput::table(const std::string& name, const Table& table) {
    if (auto error = begin_rows(name, table.header)) return *error;
    for (size_t r = 0; r < table.size(); ++r)
        if (auto error = write_row_view(table.view(r))) return *error;
    return end_rows();
}

std::optional<std::string> ZipOutput::passthrough(zip::Archive& source, const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::unordered_set<std::string> wanted(names.begin(), names.end());
    auto copyable = [&](const zip::Entry& entry) {
        if (!wanted.count(entry.name) || unsafe_name(entry.name)) return false;
        std::optional<uint32_t> mode = zip::file_mode(entry);
        return !(mode && (*mode & 0170000) == 0120000);
    };
    // Names that differ only by case overwrite each other when the archive is
    // unpacked on a case-insensitive file system, so each name is taken once
    // ignoring case. A table's name outranks its case variants: a written one,
    // and a known table copied as it is (it gave no table) wherever it stands.
    std::unordered_set<std::string> taken, tables;
    for (const std::string& written : written_names_) taken.insert(ascii_folded(written));
    for (size_t i = 0; i < source.size(); ++i) {
        const zip::Entry& entry = source.entry(i);
        if (spec_for(entry.name) && copyable(entry) && !taken.count(ascii_folded(entry.name)))
            tables.insert(entry.name);
    }
    for (size_t i = 0; i < source.size(); ++i) {
        if (auto error = source.locate(i)) return "cannot reread zip entry " + std::to_string(i) + ": " + *error;
        const zip::Entry& entry = source.entry(i);
        if (!copyable(entry)) continue;
        std::string folded = ascii_folded(entry.name);
        bool outranked = !tables.count(entry.name) && tables.count(folded);
        if (outranked || !taken.insert(std::move(folded)).second) continue;
        if (auto error = writer_.copy_raw(source, i)) return "cannot copy archive entry: " + *error;
    }
    return std::nullopt;
}

std::optional<std::string> ZipOutput::restart() {
    if (auto error = writer_.restart()) return "cannot restart archive: " + *error;
    written_names_.clear();
    return std::nullopt;
}

std::optional<std::string> ZipOutput::finish() {
    if (auto error = writer_.finish()) return "cannot finish archive: " + *error;
    return std::nullopt;
}

std::optional<std::string> write_zip(const std::map<std::string, Table>& tables,
                                     const std::optional<std::pair<std::string, std::vector<std::string>>>& source,
                                     const std::string& destination) {
    auto created = ZipOutput::create(destination);
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    ZipOutput& out = std::get<ZipOutput>(created);
    for (const auto& [name, table] : tables) {
        auto written = out.table(name, table);
        if (auto* error = std::get_if<std::string>(&written)) return *error;
    }
    if (source) {
        const std::string& path = source->first;
        auto file = zip::File::open(path);
        if (auto* error = std::get_if<std::string>(&file)) return "cannot reopen " + path + ": " + *error;
        auto archive = zip::open_archive(std::get<zip::File>(file));
        if (auto* error = std::get_if<std::string>(&archive)) return "cannot reread " + path + ": " + *error;
        if (auto error = out.passthrough(std::get<zip::Archive>(archive), source->second)) return error;
    }
    return out.finish();
}

}  // namespace meridel
