// The checks of the archive as a whole: missing files and one-row files.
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

}  // namespace meridel
