// Reads one table member of an archive both ways in one process: streamed
// row by row (StreamedTable) and whole (inflate, then read_table), and
// prints their times, the ratio, and the peak memory each adds.
// Usage: stream_read FEED.zip [MEMBER (stop_times.txt)] [ROUNDS (3)]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>

#include "scan/schema.h"
#include "scan/streamed_table.h"
#include "scan/table_reader.h"
#include "zip/archive.h"
#include "zip/end_record.h"
#include "zip/member_stream.h"

namespace {

// Wall and CPU seconds of one run: on a shared machine the CPU time (this
// thread's, kernel time included) is the steadier of the two.
struct Time {
    double wall = 1e9;
    double cpu = 1e9;
};

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <class F>
void best_of(Time& best, F run) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_now();
    run();
    best.cpu = std::min(best.cpu, cpu_now() - cpu);
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
}

// A field of /proc/self/status, in bytes.
long long status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stoll(line.substr(n + 1)) * 1024;
    return -1;
}

// The resident peak gained while `run` runs: the high-water mark is reset first.
template <class F>
long long peak_growth(F run) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = status_bytes("VmRSS");
    run();
    return status_bytes("VmHWM") - before;
}

struct Totals {
    uint64_t rows = 0;
    uint64_t bytes = 0;  // of all fields, so no work is skipped
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stream_read FEED.zip [MEMBER] [ROUNDS]\n");
        return 2;
    }
    const std::string member = argc > 2 ? argv[2] : "stop_times.txt";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const meridel::FileSpec* spec = meridel::spec_for(member);
    if (!spec) {
        std::fprintf(stderr, "%s is not a known table\n", member.c_str());
        return 2;
    }
    auto file = meridel::zip::File::open(argv[1]);
    if (auto* e = std::get_if<std::string>(&file)) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], e->c_str());
        return 1;
    }
    const auto& f = std::get<meridel::zip::File>(file);
    auto end = meridel::zip::find_end_record(f);
    if (auto* e = std::get_if<std::string>(&end)) {
        std::fprintf(stderr, "not a readable zip: %s\n", e->c_str());
        return 1;
    }
    auto opened = meridel::zip::Archive::open(meridel::zip::Bounded(f, std::get<meridel::zip::EndRecord>(end).archive_end));
    if (auto* e = std::get_if<std::string>(&opened)) {
        std::fprintf(stderr, "not a readable zip: %s\n", e->c_str());
        return 1;
    }
    auto& archive = std::get<meridel::zip::Archive>(opened);
    size_t index = archive.size();
    for (size_t i = 0; i < archive.size(); ++i)
        if (archive.entry(i).name == member) index = i;
    if (index == archive.size()) {
        std::fprintf(stderr, "%s has no %s\n", argv[1], member.c_str());
        return 1;
    }
    const meridel::Limits limits;
    const uint64_t inflated = archive.entry(index).uncompressed_size;

    auto streamed = [&](Totals& t) {
        meridel::Notices notices;
        auto table = meridel::StreamedTable::open(archive, index, *spec, limits, UINT64_MAX, 16777216, notices);
        if (!table.reader) return;
        const size_t columns = table.reader->header().size();
        while (table.reader->next(notices)) {
            ++t.rows;
            for (size_t c = 0; c < columns; ++c) t.bytes += table.reader->field(c).size();
        }
        table.reader->finish(notices);
    };
    auto whole = [&](Totals& t) {
        meridel::Notices notices;
        meridel::zip::ReadResult read = archive.read(index, UINT64_MAX);
        if (read.error) return;
        meridel::ReadTable table = meridel::read_table(*spec, std::move(read.data), limits, notices);
        if (!table.table) return;
        const size_t columns = table.table->header.size();
        for (size_t r = 0; r < table.table->size(); ++r) {
            ++t.rows;
            for (size_t c = 0; c < columns; ++c) t.bytes += table.table->field(r, c).size();
        }
    };
    auto inflate_only = [&](Totals& t) {
        auto s = meridel::zip::MemberStream::open(archive, index, UINT64_MAX);
        if (!std::holds_alternative<meridel::zip::MemberStream>(s)) return;
        auto& stream = std::get<meridel::zip::MemberStream>(s);
        std::string buffer(meridel::StreamedTable::kWindow, '\0');
        for (;;) {
            auto got = stream.read(buffer.data(), buffer.size());
            if (!std::holds_alternative<size_t>(got) || std::get<size_t>(got) == 0) break;
            t.bytes += std::get<size_t>(got);
        }
    };

    // Memory first, each way in a clean state; then the times, alternating.
    Totals ts, tw;
    const long long streamed_peak = peak_growth([&] { streamed(ts); });
    const long long whole_peak = peak_growth([&] { whole(tw); });
    if (ts.rows != tw.rows || ts.bytes != tw.bytes) {
        std::fprintf(stderr, "the two reads differ: %llu rows / %llu bytes streamed, %llu / %llu whole\n",
                     (unsigned long long)ts.rows, (unsigned long long)ts.bytes, (unsigned long long)tw.rows,
                     (unsigned long long)tw.bytes);
        return 1;
    }
    Time streamed_time, whole_time, inflate_time;
    for (int r = 0; r < rounds; ++r) {
        Totals t;
        best_of(streamed_time, [&] { streamed(t); });
        best_of(whole_time, [&] { whole(t); });
        best_of(inflate_time, [&] { inflate_only(t); });
    }
    std::printf("%s: %llu bytes inflated, %llu rows; best of %d rounds, CPU (wall) seconds\n", member.c_str(),
                (unsigned long long)inflated, (unsigned long long)ts.rows, rounds);
    std::printf("whole (inflate + read_table):  %.3f (%.3f)\n", whole_time.cpu, whole_time.wall);
    std::printf("streamed (StreamedTable):      %.3f (%.3f)  ratio to whole %.2f (%.2f)\n", streamed_time.cpu,
                streamed_time.wall, streamed_time.cpu / whole_time.cpu, streamed_time.wall / whole_time.wall);
    std::printf("  of which streamed inflate:   %.3f (%.3f)\n", inflate_time.cpu, inflate_time.wall);
    std::printf("peak memory added: streamed %.1f MB (%.3fx the member), whole %.1f MB (%.2fx)\n", streamed_peak / 1e6,
                double(streamed_peak) / double(inflated), whole_peak / 1e6, double(whole_peak) / double(inflated));
    return 0;
}
