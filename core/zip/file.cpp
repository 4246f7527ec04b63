/*
 * Wraps a POSIX descriptor in a move-only, read-only File that can open, duplicate, report its
 * size and read at an offset. Bounded holds a File pointer and a length and clamps every read to
 * that prefix. Reads use pread, so the descriptor's offset, which size() moves with lseek, never
 * affects them.
 */
#include "zip/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace meridel::zip {

namespace {

// strerror_r comes in two flavours depending on feature macros; accept both.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// Overload resolution on strerror_r's return type picks one of these; the int form means the text
// was written into buf when it returns 0.
[[maybe_unused]] const char* pick(const char* msg, const char*) { return msg; }

}  // namespace

std::string os_error_text(int err) {
    char buf[256] = {0};
    const char* msg = pick(strerror_r(err, buf, sizeof buf), buf);
    // A null or empty message becomes "Unknown error N"; either way the number is appended.
    std::string text = msg && *msg ? msg : "Unknown error " + std::to_string(err);
    return text + " (os error " + std::to_string(err) + ")";
}

std::variant<File, std::string> File::open(const std::string& path) {
    int fd;
    do {
        // Opening is retried for as long as a signal interrupts it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error_text(errno);
    return File(fd);
}

std::variant<File, std::string> File::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error_text(errno);
    return File(fd);
}

// The moved-from object keeps -1, so its destructor closes nothing.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
    // Without this guard a self-move would close the descriptor it keeps.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::variant<uint64_t, std::string> File::size() const {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return os_error_text(errno);
    return static_cast<uint64_t>(end);
}

std::variant<uint64_t, std::string> File::read_at(uint64_t offset, void* buf, uint64_t n) const {
    auto* out = static_cast<char*>(buf);
    uint64_t done = 0;
    while (done < n) {
        uint64_t at = offset + done;
        // Stopping here returns the bytes read so far, not an error.
        if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) break;  // past any real file
        // Large requests are split so each pread stays well inside ssize_t.
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
        ssize_t got = ::pread(fd_, out + done, want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        // End of file: the short count is returned as it stands.
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}

std::variant<uint64_t, std::string> Bounded::read_at(uint64_t offset, void* buf, uint64_t n) const {
    // Example: with len 100, a read at 90 of 50 bytes asks the file for only 10.
    if (offset >= len_) return uint64_t{0};
    return file_->read_at(offset, buf, std::min(n, len_ - offset));
}

}  // namespace meridel::zip
