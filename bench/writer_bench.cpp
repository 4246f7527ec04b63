// The archive writer's Deflate against one-thread libdeflate and zlib, level 6,
// on the same bytes in one run. Usage: writer_bench [FEED.zip [MEMBER]]
// (default /tmp/feed5m.zip stop_times.txt). Prints the best of a few rounds.
#include <libdeflate.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zip/archive.h"
#include "zip/deflate_splice.h"
#include "zip/writer.h"

using namespace meridel::zip;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu(int who) {
    rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double seconds = 1e30;
    uint64_t size = 0;
    double caller_cpu = 0, all_cpu = 0;  // of the fastest round
    void keep(double s, uint64_t n, double caller = 0, double all = 0) {
        if (s < seconds) caller_cpu = caller, all_cpu = all;
        seconds = std::min(seconds, s);
        size = n;
    }
};

Run writer_run(const meridel::Bytes& data, const std::string& path, unsigned workers, Run best) {
    const auto t = Clock::now();
    const double caller0 = cpu(RUSAGE_THREAD), all0 = cpu(RUSAGE_SELF);
    auto created = Writer::create(path, {.workers = workers});
    Writer& w = std::get<Writer>(created);
    bool fine = !w.begin_member("stop_times.txt", dos_time_now());
    // The CSV writer above hands over 8 KiB at a time.
    for (size_t at = 0; fine && at < data.size(); at += 8192)
        fine = !w.write(data.data() + at, std::min<size_t>(8192, data.size() - at));
    fine = fine && !w.finish();
    const double s = since(t);
    const double caller = cpu(RUSAGE_THREAD) - caller0, all = cpu(RUSAGE_SELF) - all0;
    if (!fine) {
        std::fprintf(stderr, "writer failed\n");
        std::exit(1);
    }
    auto f = std::get<File>(File::open(path));
    auto a = std::get<Archive>(Archive::open(Bounded(f, std::get<uint64_t>(f.size()))));
    best.keep(s, a.entry(0).compressed_size, caller, all);
    return best;
}

// Inflates the written member with zlib and compares it with the input.
bool same_after_zlib_inflate(const std::string& path, const meridel::Bytes& data) {
    auto f = std::get<File>(File::open(path));
    auto a = std::get<Archive>(Archive::open(Bounded(f, std::get<uint64_t>(f.size()))));
    auto raw = a.read_raw(0);
    const meridel::Bytes& packed = std::get<meridel::Bytes>(raw);
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    std::vector<char> out(data.size() + 1);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const bool same = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == data.size() &&
                      std::memcmp(out.data(), data.data(), data.size()) == 0;
    inflateEnd(&zs);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string feed = argc > 1 ? argv[1] : "/tmp/feed5m.zip";
    const std::string member = argc > 2 ? argv[2] : "stop_times.txt";
    auto file = File::open(feed);
    if (!std::holds_alternative<File>(file)) {
        std::fprintf(stderr, "cannot open %s\n", feed.c_str());
        return 1;
    }
    File& f = std::get<File>(file);
    auto opened = Archive::open(Bounded(f, std::get<uint64_t>(f.size())));
    if (!std::holds_alternative<Archive>(opened)) return 1;
    Archive& a = std::get<Archive>(opened);
    meridel::Bytes data;
    for (size_t i = 0; i < a.size(); ++i)
        if (a.entry(i).name == member) data = std::move(a.read(i, UINT64_MAX).data);
    if (data.size() == 0) {
        std::fprintf(stderr, "no member %s\n", member.c_str());
        return 1;
    }
    const std::string out = "/tmp/meridel_writer_bench.zip";

    Run one, two, chunked, zlib6;
    std::vector<uint8_t> buf(data.size() + data.size() / 8 + (1 << 20));
    for (int round = 0; round < 3; ++round) {
        {
            auto* c = libdeflate_alloc_compressor(6);
            const auto t = Clock::now();
            const size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), buf.data(), buf.size());
            libdeflate_crc32(0, data.data(), data.size());
            one.keep(since(t), n);
            libdeflate_free_compressor(c);
        }
        chunked = writer_run(data, out, 0, chunked);
        two = writer_run(data, out, 1, two);  // last, so its output is the one checked below
    }
    {
        // The walk that finds each piece's final block, against compressing the same 1 MiB pieces.
        auto* c = libdeflate_alloc_compressor(6);
        double compress_s = 0, walk_s = 0;
        for (size_t at = 0; at < data.size(); at += 1 << 20) {
            const size_t len = std::min<size_t>(data.size() - at, 1 << 20);
            auto t = Clock::now();
            const size_t n = libdeflate_deflate_compress(c, data.data() + at, len, buf.data(), buf.size());
            compress_s += since(t);
            t = Clock::now();
            if (!find_final_block(buf.data(), n)) std::fprintf(stderr, "walk failed\n");
            walk_s += since(t);
        }
        std::printf("walk over 1 MiB pieces: %.1f%% of their compression time\n", 100 * walk_s / compress_s);
        libdeflate_free_compressor(c);
    }
    {
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        zs.next_in = reinterpret_cast<Bytef*>(data.data());
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        const auto t = Clock::now();
        deflate(&zs, Z_FINISH);
        zlib6.keep(since(t), zs.total_out);
        deflateEnd(&zs);
    }
    std::printf("zlib inflate of the writer's member gives back the input: %s\n",
                same_after_zlib_inflate(out, data) ? "yes" : "NO");
    std::remove(out.c_str());

    const double mb = data.size() / 1e6;
    std::printf("%s: %.1f MB, best of 3\n", member.c_str(), mb);
    auto line = [&](const char* what, const Run& r) {
        std::printf("%-38s %7.3f s %7.1f MB/s  %10llu bytes (%.4f of zlib 6)\n", what, r.seconds, mb / r.seconds,
                    static_cast<unsigned long long>(r.size), static_cast<double>(r.size) / zlib6.size);
    };
    line("zlib level 6, one thread", zlib6);
    line("libdeflate level 6, one thread", one);
    line("writer, caller only (1 MiB pieces)", chunked);
    line("writer, caller + 1 worker", two);
    std::printf("writer (2 threads) speed / one-thread libdeflate: %.2fx\n", one.seconds / two.seconds);
    std::printf("writer (2 threads) speed / zlib level 6:          %.2fx\n", zlib6.seconds / two.seconds);
    // Under load from other processes the wall-clock ratio understates what two
    // free cores give; the CPU split shows how evenly the work was shared.
    std::printf("writer (2 threads) CPU: %.3f s caller + %.3f s worker (%.3f s wall)\n", two.caller_cpu,
                two.all_cpu - two.caller_cpu, two.seconds);
    return 0;
}
