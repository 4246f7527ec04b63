#pragma once
#include "json/writer.h"
#include "notice/notice.h"

namespace meridel {

// {"code":...,"context":{...},"severity":...}
void write_notice(json::Writer& w, const Notice& n);
void write_notices(json::Writer& w, const Notices& notices);

}  // namespace meridel
