// The ZIP layer alone: end records, the raw directory, the archive reader and
// every member read both under a roomy and under a tight output cap, and
// streamed in small pieces to the same bytes and the same error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zip/archive.h"
#include "zip/end_record.h"
#include "zip/member_stream.h"
#include "support.h"

namespace {

meridel::zip::ReadResult read_member(meridel::zip::Archive& archive, size_t i, uint64_t allowed) {
    meridel::zip::ReadResult r = archive.read(i, allowed);
    if (r.data.size() > allowed + 1 || r.produced != r.data.size()) std::abort();
    if (r.over != (r.produced > allowed)) std::abort();
    return r;
}

// A member read whole within its cap streams to the same bytes, or fails
// too (not always with the same text or after the same output: a decoder may
// notice corrupt data at another point with a smaller output buffer, and the
// whole read inflates with another library first).
void stream_member(meridel::zip::Archive& archive, size_t i, const meridel::zip::ReadResult& whole, uint64_t allowed) {
    if (whole.over) return;
    auto opened = meridel::zip::MemberStream::open(archive, i, allowed);
    if (auto* refused = std::get_if<meridel::zip::OpenFailure>(&opened)) {
        if (whole.error != refused->error || whole.memory != refused->memory) std::abort();
        return;
    }
    auto& stream = std::get<meridel::zip::MemberStream>(opened);
    std::string data;
    char piece[97];
    for (size_t n = 1;; n = n % sizeof piece + 1) {
        auto got = stream.read(piece, n);
        if (std::holds_alternative<std::string>(got)) {
            if (!whole.error) std::abort();
            return;
        }
        if (std::get<size_t>(got) == 0) break;
        data.append(piece, std::get<size_t>(got));
        // Past what the whole read gave, only on the way to an error of its own.
        if (data.size() > whole.data.size() && !whole.error) std::abort();
        if (data.size() > (2u << 20)) std::abort();
    }
    // PPMd is decoded by an outside library whose whole and piecewise reads
    // may stop at different points of a damaged member: a clean stream (its
    // checksum matched) beside a failed whole read is no fault of ours.
    if (whole.error && archive.entry(i).method == 98) return;
    if (whole.error || data != whole.data.view()) std::abort();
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
        stream_member(*archive, i, read_member(*archive, i, 1u << 20), 1u << 20);
        read_member(*archive, i, 100);
        (void)archive->read_raw(i);
    }
    return 0;
}
