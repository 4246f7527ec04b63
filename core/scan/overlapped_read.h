// A large Deflate member parsed while it is inflated: one thread inflates it
// into the table's own buffer and finds where whole records end, another
// parses the records already whole. The rows and notices are those
// read_table gives for the same bytes. Whenever the member turns out other
// than its directory record says (more bytes, corrupt data, a wrong
// checksum), nothing is kept and the member is to be read the plain way,
// which reports the fault as it always has.
#pragma once
#include <cstdint>
#include <optional>

#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/schema.h"
#include "scan/table_reader.h"
#include "zip/archive.h"

namespace meridel {

// Whether a member is worth reading this way: a Deflate member large enough,
// with a size it could honestly have, and a second thread free to take it.
bool worth_overlapping(const zip::Entry& entry);

struct OverlappedRead {
    ReadTable read;
    Notices notices;        // the read's notices, in order
    uint64_t produced = 0;  // bytes inflated
};

// Reads member `index` (whose declared size the caller has allowed) into a
// table, inflating `piece` bytes between two looks at where the whole
// records end; nothing when it must be read the plain way.
std::optional<OverlappedRead> read_overlapped(zip::Archive& archive, size_t index, const FileSpec& spec,
                                              const Limits& limits, size_t piece = size_t{1} << 20);

}  // namespace meridel
