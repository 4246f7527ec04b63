// One CSV member read row by row out of an archive (StreamedTable), or parsed
// while it is read (read_overlapped), must give what reading it whole gives
// (read_table): the same rows and notices. Input:
// a file name on the first line, as for the csv target (its length also picks
// the first window size), then the member's bytes, stored in an archive here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <zlib.h>

#include "json/writer.h"
#include "notice/notice_json.h"
#include "scan/overlapped_read.h"
#include "scan/schema.h"
#include "scan/streamed_table.h"
#include "scan/table_reader.h"
#include "support.h"
#include "zip/archive.h"
#include "zip/end_record.h"

namespace {

void put(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

// A one-member archive holding `text` stored.
std::string stored_archive(std::string_view name, std::string_view text) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    std::string out, cd;
    put(out, 0x04034b50, 4), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
    put(out, crc, 4), put(out, text.size(), 4), put(out, text.size(), 4), put(out, name.size(), 2), put(out, 0, 2);
    out.append(name).append(text);
    put(cd, 0x02014b50, 4), put(cd, 0x0314, 2), put(cd, 20, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
    put(cd, crc, 4), put(cd, text.size(), 4), put(cd, text.size(), 4), put(cd, name.size(), 2);
    put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4), put(cd, 0, 4);
    cd.append(name);
    const size_t cd_offset = out.size();
    out += cd;
    put(out, 0x06054b50, 4), put(out, 0, 4), put(out, 1, 2), put(out, 1, 2), put(out, cd.size(), 4);
    put(out, cd_offset, 4), put(out, 0, 2);
    return out;
}

std::string json_of(const meridel::Notices& notices) {
    meridel::json::Writer w;
    meridel::write_notices(w, notices);
    return w.take();
}

std::string rows_of(const meridel::Table& table) {
    std::string rows;
    for (size_t r = 0; r < table.size(); ++r) {
        rows += std::to_string(table.csv_row_number(r)) + ":";
        for (size_t c = 0; c < table.header.size(); ++c) rows.append(table.field(r, c)) += '\x1f';
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const meridel::fuzz::CsvInput input = meridel::fuzz::csv_input(data, size);
    const std::string_view name = input.name;
    const meridel::FileSpec* spec = input.spec;
    const std::string_view text = input.text;
    const meridel::Limits& limits = input.limits;
    const size_t windows[] = {1, 7, 64, 8195, meridel::StreamedTable::kWindow};

    // Whole.
    std::string whole_rows;
    meridel::Notices whole_notices;
    meridel::Bytes member(text.size());
    member.resize(text.size());
    if (!text.empty()) std::memcpy(member.data(), text.data(), text.size());
    meridel::ReadTable read = meridel::read_table(*spec, std::move(member), limits, whole_notices);
    if (read.table) whole_rows = rows_of(*read.table);

    // Streamed, with read_table's ending.
    const std::string bytes = stored_archive(spec->name, text);
    meridel::zip::File file = meridel::fuzz::memory_file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto end = meridel::zip::find_end_record(file);
    if (!std::holds_alternative<meridel::zip::EndRecord>(end)) std::abort();
    auto opened = meridel::zip::Archive::open(meridel::zip::Bounded(file, std::get<meridel::zip::EndRecord>(end).archive_end));
    if (!std::holds_alternative<meridel::zip::Archive>(opened)) std::abort();
    meridel::Notices notices;
    auto streamed = meridel::StreamedTable::open(std::get<meridel::zip::Archive>(opened), 0, *spec, limits, limits.max_rows,
                                                 UINT64_MAX, notices, windows[name.size() % 5]);
    if (streamed.error) std::abort();
    std::string rows;
    bool incomplete = streamed.incomplete;
    if (streamed.reader) {
        meridel::StreamedTable& reader = *streamed.reader;
        while (reader.next(notices)) {
            rows += std::to_string(reader.csv_row_number()) + ":";
            for (size_t c = 0; c < reader.header().size(); ++c) rows.append(reader.field(c)) += '\x1f';
        }
        reader.finish(notices);
        incomplete = reader.tripped();
        if (rows.empty() && !reader.tripped())
            notices.push_back(meridel::Notice("empty_file", meridel::Severity::ERROR).with("filename", spec->name));
    }
    if (rows != whole_rows || json_of(notices) != json_of(whole_notices) || incomplete != read.incomplete) std::abort();

    // Overlapped: the archive is faithful, so it never falls back.
    auto overlapped = meridel::read_overlapped(std::get<meridel::zip::Archive>(opened), 0, *spec, limits,
                                               windows[name.size() % 5]);
    if (!overlapped) std::abort();
    rows = overlapped->read.table ? rows_of(*overlapped->read.table) : std::string();
    if (rows != whole_rows || json_of(overlapped->notices) != json_of(whole_notices) ||
        overlapped->read.incomplete != read.incomplete)
        std::abort();
    return 0;
}
