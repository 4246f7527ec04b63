// Reading the crop's source again: every step that needs one of the large
// tables streams it from a fresh reader over a duplicate of the one handle.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/streamed_table.h"
#include "zip/archive.h"
#include "zip/file.h"

namespace meridel {

std::variant<zip::File, std::string> reopen(const zip::File& source);

// An archive reader with the handle it reads through.
struct SourceArchive {
    zip::File file;
    std::optional<zip::Archive> archive;
};
std::variant<std::unique_ptr<SourceArchive>, std::string> open_archive(const zip::File& source);

// A streamed read of one member with its own notices.
struct Stream {
    std::unique_ptr<StreamedTable> reader;  // null when the member is absent or has no table
    Notices notices;
};
std::variant<Stream, std::string> stream_table(SourceArchive& source, const char* name, const Limits& limits);

// The whole-read check of a finished streamed read.
std::optional<std::string> whole(bool incomplete, const Notices& notices, const std::string& name,
                                 const Limits& limits);

// Index of the first header column named exactly `name`.
std::optional<size_t> column_of(const std::vector<std::string>& header, const char* name);

// The whitespace notices of a streamed read, the only ones a crop keeps.
void keep_whitespace(const Notices& from, Notices& to);

}  // namespace meridel
