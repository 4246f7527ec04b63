// Checks that close the archive scan: missing files and repeated keys.
#pragma once
#include <map>
#include <string>
#include <unordered_set>

#include "notice/notice.h"
#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

void feed_level_checks(const std::map<std::string, Table>& tables, const std::unordered_set<std::string>& present,
                       Notices& notices);
// Tables checked run by run of their first key column keep where the runs
// start (Table::note_runs).
void duplicate_key_checks(std::map<std::string, Table>& tables, const Limits& limits, Notices& notices);

}  // namespace meridel
