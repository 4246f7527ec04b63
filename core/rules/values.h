// Reading single values: the GTFS time, date, integer and decimal syntaxes,
// the per-value notice, and the field checks of the rules' first phase.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "fields/value_syntax.h"
#include "notice/notice.h"
#include "scan/table.h"

namespace meridel {

class Samplers;
class StopTimeValues;

// A notice about one value: filename, csvRowNumber, fieldName and the clipped
// fieldValue.
Notice field_notice(const char* code, Severity severity, std::string_view file, uint64_t csv_row_number,
                    std::string_view field, std::string_view value);

// Phase 1: every value of every file with a field table entry, checked
// against its spec; unknown columns are reported once per column. The numbers
// of stop_times.txt go to `keep` when given.
void field_checks(const ScanResult& result, Samplers& samplers, Notices& out, StopTimeValues* keep = nullptr);

}  // namespace meridel
