// Foreign keys between the tables (the last phase of run_rules).
#pragma once
#include <span>

#include "notice/notice.h"
#include "scan/table.h"

namespace meridel {

class Samplers;

struct Reference {
    const char* child_file;
    const char* child_field;
    const char* parent_file;
    const char* parent_field;
};

// The checked references in their fixed order. The entry whose parent field
// is service_id names calendar.txt but stands for calendar.txt and
// calendar_dates.txt together.
std::span<const Reference> references();

void reference_rules(const ScanResult& result, Samplers& samplers, Notices& out);

}  // namespace meridel
