// The ZIP archive writer: Deflate members streamed in (compressed on two
// cores), members copied as stored from another archive, ZIP64 records where
// sizes, offsets or the member count need them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zip/archive.h"

namespace meridel::zip {

struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0x21;  // 1980-01-01 00:00:00
};

// The UTC time `unix_seconds` as a DOS date and time; outside 1980..2107 it
// becomes 1980-01-01 00:00:00.
DosTime dos_time_at(int64_t unix_seconds);
// The same for the current time.
DosTime dos_time_now();

struct WriterOptions {
    size_t chunk_bytes = size_t{1} << 20;  // Deflate input compressed as one independent piece
    unsigned workers = 1;                  // compression threads beside the calling one
    uint64_t zip64_from = 0xffffffff;      // 32-bit sizes and offsets from here on take the ZIP64 form
};

// Error texts are bare: an OS error as os_error_text, an archive error in the
// writer's own words. After any failure the writer is only fit to be destroyed.
class Writer {
public:
    // Opens `path` for writing: created if absent (0666 before the umask), truncated if present.
    static std::variant<Writer, std::string> create(const std::string& path, const WriterOptions& options = {});
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // joins the workers and closes the file

    // Starts a Deflate member (level 6, mode 0o100644, made on Unix, the UTF-8
    // flag for a non-ASCII name), ending the one open.
    std::optional<std::string> begin_member(std::string_view name, DosTime time);
    std::optional<std::string> write(const void* data, size_t n);
    std::optional<std::string> end_member();

    // Copies member `index` of `source` as stored, never decompressing it: data,
    // method, sizes, CRC, time, made-by, attributes, flags and name bytes.
    std::optional<std::string> copy_raw(Archive& source, size_t index);

    // Ends any open member, writes the central directory and end records, closes the file.
    std::optional<std::string> finish();
    // Discards everything written: the archive is closed off, the file truncated
    // to nothing and a new empty archive started in it.
    std::optional<std::string> restart();

private:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace meridel::zip
