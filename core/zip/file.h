// Read-only archive file and the bounded view over it.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

namespace meridel::zip {

// Text for an operating-system error: its description followed by " (os error N)".
std::string os_error_text(int err);

// A file opened read-only; closed on destruction.
class File {
public:
    // Opens `path`; on failure returns the os_error_text of the failure.
    static std::variant<File, std::string> open(const std::string& path);
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Size from seeking to the end; error text on failure.
    std::variant<uint64_t, std::string> size() const;
    // Reads up to n bytes at offset, retrying interrupted and short reads; returns the
    // count read (less than n only at end of file) or an error text.
    std::variant<uint64_t, std::string> read_at(uint64_t offset, void* buf, uint64_t n) const;
    int fd() const { return fd_; }
    // A second handle on the same open file (close-on-exec); error text on failure.
    std::variant<File, std::string> duplicate() const;

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A view of the file that ends where the archive proper ends, so bytes
// appended after the archive are invisible to the reader.
class Bounded {
public:
    Bounded(const File& file, uint64_t len) : file_(&file), len_(len) {}
    uint64_t len() const { return len_; }
    // Reads at most len - offset bytes (0 at or beyond len).
    std::variant<uint64_t, std::string> read_at(uint64_t offset, void* buf, uint64_t n) const;

private:
    const File* file_;
    uint64_t len_;
};

}  // namespace meridel::zip
