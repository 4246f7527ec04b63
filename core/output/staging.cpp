#include "output/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/blocks.h"
#include "scan/archive_scan.h"
#include "zip/file.h"

namespace meridel {

namespace {

// What is at `path` itself, a link not followed: a link, something else
// than a regular file, or nothing of the two (a regular file, or nothing).
enum class Kind { absent_or_regular, symlink, other };

Kind kind_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Kind::absent_or_regular;
    return S_ISLNK(st.st_mode) ? Kind::symlink : Kind::other;
}

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool aliases(const std::string& a, const std::string& b) {
    auto x = canonical(a), y = canonical(b);
    return x && y && *x == *y;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string replaced(const std::string& staging) {
    return staging + " was replaced while it was being written; nothing was published";
}

constexpr std::string_view kStagingSuffix = ".zip.part";

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

std::string staging_path_for(const std::string& destination) {
    size_t slash = destination.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = destination.rfind('.');
    if (dot != std::string::npos && dot > base) return destination.substr(0, dot + 1) + "zip.part";
    return destination + ".zip.part";
}

std::optional<std::string> check_output_path(const std::string& source, const std::string& destination) {
    switch (kind_of(destination)) {
        case Kind::symlink: return std::string("output path is a symlink; refusing to follow it");
        // A device, a pipe, a socket or a folder: the rename would replace it.
        case Kind::other: return std::string("output path is not a regular file; refusing to replace it");
        case Kind::absent_or_regular: break;
    }
    // Every path so named is the staging path of some destination: a write
    // there would be moved over another write's file while it is written.
    if (destination.ends_with(kStagingSuffix))
        return std::string("output path ends in \".zip.part\", the name of a staging file; refusing to write it");
    if (aliases(source, destination)) return std::string("output path aliases the source archive");
    return std::nullopt;
}

void StagingLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool StagingLock::holds_descriptor(int fd) const {
    struct stat held, other;
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::fstat(fd, &other) == 0 && same_file(held, other);
}

bool StagingLock::holds(const std::string& path) const {
    struct stat held, named;
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging, StagingLock& lock) {
    lock.release();
    staging = staging_path_for(destination);
    const std::string not_regular = "staging path is not a regular file; refusing to replace it";
    switch (kind_of(staging)) {
        case Kind::symlink: return std::string("staging path is a symlink; refusing to follow it");
        case Kind::other: return not_regular;  // never opened: opening a device may act on it
        case Kind::absent_or_regular: break;
    }
    if (aliases(source, staging)) return std::string("staging path aliases the source archive");
    // A few rounds: the file locked may be renamed or removed by its previous
    // holder in between, and then it is no longer the one at the path.
    for (int round = 0; round < 16; ++round) {
        int fd;
        do {
            fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        // Not ours to remove (another user's file, say): the write fails as
        // the writer's own open would.
        if (fd < 0) {
            if (errno == ELOOP) return std::string("staging path is a symlink; refusing to follow it");
            return "cannot create " + staging + ": " + zip::os_error_text(errno);
        }
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return not_regular;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return "another write to " + destination + " is in progress";
        }
        // Otherwise a file system without locks: written unguarded.
        if (::fstat(fd, &held) != 0 || ::lstat(staging.c_str(), &named) != 0 || !same_file(named, held)) {
            ::close(fd);
            continue;
        }
        if (held.st_size > 0 || held.st_nlink > 1) {
            ::close(fd);
            // Unlocked, another write may be filling it: it stays.
            if (locked != 0)
                return staging + " is already there, and without file locks it cannot be told whether another "
                                 "write is using it; remove it if none is";
            // Anything already there is stale: its writer is gone, or it would
            // hold the lock. Its name goes, never its contents: the file may
            // have other names (a hard link to the source, say).
            remove_quietly(staging);
            continue;
        }
        lock.fd_ = fd;
        return std::nullopt;
    }
    return "another write to " + destination + " is in progress";
}

std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination) {
    if (std::rename(staging.c_str(), destination.c_str()) != 0) return zip::os_error_text(errno);
    return std::nullopt;
}

void remove_staging(const std::string& path, const StagingLock& lock) {
    if (lock.holds(path)) remove_quietly(path);
}

std::variant<ScanResult, std::string> publish(
    const std::string& staging, const std::string& destination, const Limits& limits, std::string_view written,
    const StagingLock& lock, const std::function<std::optional<std::string>(ScanResult&)>& check) {
    // The source's tables are freed by now; without this their heap pages
    // would stay with the process through the read-back.
    release_free_heap();
    // What is read back is the file opened here, so it is the one held if
    // this descriptor is.
    auto opened = zip::File::open(staging);
    if (auto* error = std::get_if<std::string>(&opened)) {
        remove_staging(staging, lock);
        return "cannot read back the written feed: cannot open " + staging + ": " + *error;
    }
    const zip::File& file = std::get<zip::File>(opened);
    if (!lock.holds_descriptor(file.fd())) return replaced(staging);
    ScanOutcome rescanned = scan_reader_streaming(file, limits);
    if (auto* error = std::get_if<std::string>(&rescanned)) {
        remove_staging(staging, lock);
        // What failed here is the write, not the source.
        return "cannot read back the written feed: " + *error;
    }
    ScanResult& feed = std::get<ScanResult>(rescanned);
    if (auto message = check(feed)) {
        remove_staging(staging, lock);
        return *message;
    }
    if (!lock.holds(staging)) return replaced(staging);
    if (auto error = move_into_place(staging, destination))
        return "cannot move " + std::string(written) + " into place: " + *error;
    return std::move(feed);
}

}  // namespace meridel
