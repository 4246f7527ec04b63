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

bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

}  // namespace

std::string staging_path_for(const std::string& destination) {
    size_t slash = destination.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = destination.rfind('.');
    if (dot != std::string::npos && dot > base) return destination.substr(0, dot + 1) + "zip.part";
    return destination + ".zip.part";
}

std::optional<std::string> check_output_path(const std::string& source, const std::string& destination) {
    if (is_symlink(destination)) return std::string("output path is a symlink; refusing to follow it");
    if (aliases(source, destination)) return std::string("output path aliases the source archive");
    return std::nullopt;
}

void StagingLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging, StagingLock& lock) {
    lock.release();
    staging = staging_path_for(destination);
    if (is_symlink(staging)) return std::string("staging path is a symlink; refusing to follow it");
    if (aliases(source, staging)) return std::string("staging path aliases the source archive");
    // A few rounds: the file locked may be renamed or removed by its previous
    // holder in between, and then it is no longer the one at the path.
    for (int round = 0; round < 16; ++round) {
        int fd;
        do {
            fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        // Unopenable (a folder, no write access): left for the writer to report as before.
        if (fd < 0) break;
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            remove_quietly(staging);
            continue;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return "another write to " + destination + " is in progress";
            break;  // a file system without locks: written unguarded, as before
        }
        if (::fstat(fd, &held) != 0 || ::stat(staging.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        // Anything already there is stale: its writer is gone, or it would
        // hold the lock. Its name goes, never its contents: the file may have
        // other names (a hard link to the source, say).
        if (held.st_size > 0 || held.st_nlink > 1) {
            remove_quietly(staging);
            ::close(fd);
            continue;
        }
        lock.fd_ = fd;
        return std::nullopt;
    }
    remove_quietly(staging);
    return std::nullopt;
}

std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination) {
    if (std::rename(staging.c_str(), destination.c_str()) != 0) return zip::os_error_text(errno);
    return std::nullopt;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

std::variant<ScanResult, std::string> publish(
    const std::string& staging, const std::string& destination, const Limits& limits, std::string_view written,
    const std::function<std::optional<std::string>(ScanResult&)>& check) {
    // The source's tables are freed by now; without this their heap pages
    // would stay with the process through the read-back.
    release_free_heap();
    ScanOutcome rescanned = scan_streaming(staging, limits);
    if (auto* error = std::get_if<std::string>(&rescanned)) {
        remove_quietly(staging);
        // What failed here is the write, not the source.
        return "cannot read back the written feed: " + *error;
    }
    ScanResult& feed = std::get<ScanResult>(rescanned);
    if (auto message = check(feed)) {
        remove_quietly(staging);
        return *message;
    }
    if (auto error = move_into_place(staging, destination))
        return "cannot move " + std::string(written) + " into place: " + *error;
    return std::move(feed);
}

}  // namespace meridel
