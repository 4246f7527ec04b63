// The ZIP layer alone: end records, the raw directory, the archive reader and
// every member read both under a roomy and under a tight output cap.
#include <cstdint>
#include <cstdlib>

#include "zip/archive.h"
#include "zip/end_record.h"
#include "support.h"

namespace {

void read_member(meridel::zip::Archive& archive, size_t i, uint64_t allowed) {
    meridel::zip::ReadResult r = archive.read(i, allowed);
    if (r.data.size() > allowed + 1 || r.produced != r.data.size()) std::abort();
    if (r.over != (r.produced > allowed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace meridel::zip;
    File file = meridel::fuzz::memory_file(data, size);
    auto end = find_end_record(file);
    if (!std::holds_alternative<EndRecord>(end)) return 0;
    const EndRecord& record = std::get<EndRecord>(end);
    auto names = central_directory_names(file, record);
    if (auto* list = std::get_if<std::vector<std::string>>(&names))
        if (list->size() != record.entries) std::abort();
    auto opened = Archive::open(Bounded(file, record.archive_end));
    auto* archive = std::get_if<Archive>(&opened);
    if (!archive) return 0;
    for (size_t i = 0; i < archive->size() && i < 64; ++i) {
        (void)archive->open_error(i);
        if (archive->locate(i)) continue;
        read_member(*archive, i, 1u << 20);
        read_member(*archive, i, 100);
        (void)archive->read_raw(i);
    }
    return 0;
}
