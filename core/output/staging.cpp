#include "output/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging) {
    staging = staging_path_for(destination);
    if (is_symlink(staging)) return std::string("staging path is a symlink; refusing to follow it");
    if (aliases(source, staging)) return std::string("staging path aliases the source archive");
    remove_quietly(staging);
    return std::nullopt;
}

std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination) {
    if (std::rename(staging.c_str(), destination.c_str()) != 0) return zip::os_error_text(errno);
    return std::nullopt;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace meridel
