// Fixes of single values, driven by the notices of the input scan: the
// whitespace log, default values for bad enumerations and integers, and the
// clearing of references that may be left empty.
#pragma once
#include <map>
#include <set>
#include <string>
#include <utility>

#include "repair/fix.h"
#include "scan/table.h"

namespace meridel {

// One "trim_whitespace" fix per whitespace notice: the values were trimmed when read.
void log_trimmed_whitespace(const Notices& notices, FixLog& log);

// Replaces values reported as bad integers, out of range or outside their
// enumeration by the field's default, where the field has one.
void apply_default_values(ScanResult& scan, FixLog& log);

// Whether a foreign key of (child file, child field) is cleared rather than
// dropped, or decided row by row.
bool optional_reference(std::string_view file, std::string_view field);
bool conditional_reference(std::string_view file, std::string_view field);

// Row numbers by (child file, child field) of broken optional references.
using ReferenceRows = std::map<std::pair<std::string, std::string>, std::set<uint64_t>>;

// Empties the broken optional references.
void clear_optional_references(ScanResult& scan, const ReferenceRows& rows, FixLog& log);

// Rows to drop, by file.
using DropSet = std::map<std::string, std::set<uint64_t>>;

// Clears or drops the rows whose parent station or agency is missing,
// depending on the row: rows to drop are added to `drops`.
void resolve_conditional_references(ScanResult& scan, const Notices& notices, DropSet& drops, FixLog& log);

}  // namespace meridel
