/*
 * Finds the end record within the file's full size, then opens the archive on a view of the file
 * cut at the end that record reports.
 */
#include "zip/open_archive.h"

#include "zip/end_record.h"

namespace meridel::zip {

std::variant<Archive, std::string> open_archive(const File& file) {
    auto size = file.size();
    if (auto* error = std::get_if<std::string>(&size)) return *error;
    auto end = search_end_record(Bounded(file, std::get<uint64_t>(size)));
    if (auto* error = std::get_if<std::string>(&end)) return *error;
    return Archive::open(Bounded(file, std::get<EndRecord>(end).archive_end));
}

}  // namespace meridel::zip
