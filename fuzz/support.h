// What the fuzz targets share: budgets, and the input as an archive file.
#pragma once
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "output/staging.h"
#include "scan/archive_scan.h"
#include "scan/limits.h"
#include "scan/schema.h"
#include "zip/file.h"

namespace meridel::fuzz {

// An anonymous in-memory file reopened through its /proc path, so the reader
// goes through a real descriptor as in use.
inline zip::File memory_file(const uint8_t* data, size_t size) {
    int fd = memfd_create("meridel-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    auto opened = zip::File::open("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    if (!std::holds_alternative<zip::File>(opened)) std::abort();
    return std::move(std::get<zip::File>(opened));
}

// A private folder for targets that work on files by path, made once per process.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        char name[] = "/tmp/meridel-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return std::string(name);
    }();
    return dir;
}

// Writes the input as an archive file in the scratch folder and returns its path.
inline std::string input_file(const uint8_t* data, size_t size) {
    std::string path = scratch_dir() + "/in.zip";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
    return path;
}

// Budgets small enough that a fuzzed archive cannot outgrow the fuzzer's
// memory limit under the sanitizers, large enough for every phase to run.
inline Limits fuzz_limits() {
    Limits limits;
    limits.max_entry_bytes = 4u << 20;
    limits.max_total_bytes = 8u << 20;
    limits.max_notices_per_file = 50;
    return limits;
}

// The input of the CSV targets: a file name on the first line (a known one
// picks that file's rules; anything else picks one by its length), then the
// member's bytes. A name ending in '!' also sets the tight budgets, so that
// their trips are reached.
struct CsvInput {
    std::string_view name;
    const FileSpec* spec;
    std::string_view text;
    Limits limits;
};

inline CsvInput csv_input(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string_view name = input.substr(0, newline);
    CsvInput out{name, spec_for(name), newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1),
                 fuzz_limits()};
    if (!out.spec) out.spec = &file_specs()[name.size() % file_specs().size()];
    if (!name.empty() && name.back() == '!') {
        out.limits.max_rows = 3;
        out.limits.max_columns = 2;
        out.limits.max_notices_per_file = 1;
    }
    return out;
}

// Where the targets that write an archive put it, removed before each run.
inline std::string fresh_output() {
    std::string output = scratch_dir() + "/out.zip";
    unlink(output.c_str());
    return output;
}

// After a call that writes `output`: given its report, the output is in place
// with no staging file beside it, and it reads back; without one (a failure),
// there is no output, and with `no_staging_on_failure` no staging file either.
// The staging file is removed for the next run.
inline void check_written(const std::string* report, const std::string& output, const Limits& limits,
                          bool no_staging_on_failure) {
    const std::string staging = staging_path_for(output);
    struct stat st;
    auto exists = [&](const std::string& path) { return stat(path.c_str(), &st) == 0; };
    if (report) {
        if (report->empty() || report->front() != '{') std::abort();
        if (!exists(output) || exists(staging)) std::abort();
        if (!std::holds_alternative<ScanResult>(scan_streaming(output, limits))) std::abort();
    } else if (exists(output) || (no_staging_on_failure && exists(staging))) {
        std::abort();
    }
    unlink(staging.c_str());
}

}  // namespace meridel::fuzz
