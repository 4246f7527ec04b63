// What the fuzz targets share: budgets, and the input as an archive file.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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
