// The Deflate64 decoder against zlib on the same text: 7-Zip packs a member
// as Deflate64 and zlib (level 6) as Deflate; each stream is decoded whole
// into a buffer ready for it, best of ROUNDS in CPU time. The decoder also
// reads zlib's own stream, as plain Deflate, for a like-for-like figure.
// Usage: deflate64_read FEED.zip [MEMBER (stop_times.txt)] [ROUNDS (5)]
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "zip/archive.h"
#include "zip/codecs.h"
#include "zip/end_record.h"
#include "zip/inflate64.h"

namespace {

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <class F>
double best_of(int rounds, F run) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double t = cpu_now();
        if (!run()) return -1;
        best = std::min(best, cpu_now() - t);
    }
    return best;
}

std::string zlib_deflate(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The member's stored bytes once 7-Zip has packed `data` as Deflate64; empty without 7z.
std::string seven_zip_deflate64(const std::string& data) {
    char dir[] = "/tmp/meridel_bench_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string d = dir;
    std::ofstream(d + "/member", std::ios::binary) << data;
    std::string packed;
    if (std::system(("cd " + d + " && 7z a -tzip -mm=Deflate64 out.zip member >/dev/null 2>&1").c_str()) == 0) {
        std::ifstream in(d + "/out.zip", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string zip = s.str();
        // One member, right after its local header.
        const size_t name = zip[26] | zip[27] << 8, extra = zip[28] | zip[29] << 8;
        const size_t csize = uint8_t(zip[18]) | uint8_t(zip[19]) << 8 | uint8_t(zip[20]) << 16 | size_t(uint8_t(zip[21])) << 24;
        packed = zip.substr(30 + name + extra, csize);
    }
    std::filesystem::remove_all(d);
    return packed;
}

bool ours(bool plain, const std::string& packed, std::string& out) {
    meridel::zip::Source src({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
    auto dec = meridel::zip::make_inflate64(plain);
    auto step = dec->run(src, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return step.ended && !step.error;
}

bool zlib(const std::string& packed, std::string& out) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: deflate64_read FEED.zip [MEMBER] [ROUNDS]\n");
        return 2;
    }
    const std::string member = argc > 2 ? argv[2] : "stop_times.txt";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    auto file = meridel::zip::File::open(argv[1]);
    if (auto* e = std::get_if<std::string>(&file)) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], e->c_str());
        return 1;
    }
    const auto& f = std::get<meridel::zip::File>(file);
    auto end = meridel::zip::find_end_record(f);
    if (!std::holds_alternative<meridel::zip::EndRecord>(end)) return 1;
    auto opened = meridel::zip::Archive::open(meridel::zip::Bounded(f, std::get<meridel::zip::EndRecord>(end).archive_end));
    if (!std::holds_alternative<meridel::zip::Archive>(opened)) return 1;
    auto& archive = std::get<meridel::zip::Archive>(opened);
    std::string data;
    for (size_t i = 0; i < archive.size(); ++i) {
        if (archive.entry(i).name != member) continue;
        auto r = archive.read(i, UINT64_MAX);
        if (r.error) {
            std::fprintf(stderr, "%s: %s\n", member.c_str(), r.error->c_str());
            return 1;
        }
        data.assign(r.data.data(), r.data.size());
    }
    if (data.empty()) {
        std::fprintf(stderr, "%s has no %s\n", argv[1], member.c_str());
        return 1;
    }

    const std::string deflated = zlib_deflate(data);
    const std::string deflated64 = seven_zip_deflate64(data);
    // A byte to spare, so the end of the stream is seen in the same call.
    std::string out(data.size() + 1, '\0');
    const double t_zlib = best_of(rounds, [&] { return zlib(deflated, out); });
    const bool zlib_right = out.compare(0, data.size(), data) == 0;
    const double t_plain = best_of(rounds, [&] { return ours(true, deflated, out); });
    if (t_zlib < 0 || t_plain < 0 || !zlib_right || out.compare(0, data.size(), data) != 0) {
        std::fprintf(stderr, "a decoder failed on the Deflate stream\n");
        return 1;
    }
    std::printf("%s: %zu bytes; best of %d rounds, CPU seconds\n", member.c_str(), data.size(), rounds);
    std::printf("zlib, Deflate (%zu bytes):            %.4f\n", deflated.size(), t_zlib);
    std::printf("ours, the same Deflate stream:        %.4f  speed against zlib %.2f\n", t_plain, t_zlib / t_plain);
    if (deflated64.empty()) {
        std::printf("ours, Deflate64: 7z is not installed\n");
        return 0;
    }
    const double t64 = best_of(rounds, [&] { return ours(false, deflated64, out); });
    if (t64 < 0 || out.compare(0, data.size(), data) != 0) {
        std::fprintf(stderr, "the Deflate64 decoder failed on 7-Zip's stream\n");
        return 1;
    }
    std::printf("ours, Deflate64 by 7-Zip (%zu bytes): %.4f  speed against zlib %.2f\n", deflated64.size(), t64,
                t_zlib / t64);
    return 0;
}
