// What the fuzz targets share: budgets, and the input as an archive file.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "scan/limits.h"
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

}  // namespace meridel::fuzz
