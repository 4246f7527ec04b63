// The staged replacement of a destination: checked before anything is written,
// written beside it under a staging name, moved over it last.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scan/limits.h"
#include "scan/table.h"

namespace meridel {

// The destination with its extension replaced by "zip.part".
std::string staging_path_for(const std::string& destination);

// Refuses a destination that is a symbolic link or the source itself.
std::optional<std::string> check_output_path(const std::string& source, const std::string& destination);

// An exclusive lock on the staging file, held for a write's whole life: two
// writes whose destinations share a staging path (the same output, or out.zip
// and out.gtfs) would otherwise remove, fill and rename each other's file.
class StagingLock {
public:
    StagingLock() = default;
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;
    ~StagingLock() { release(); }
    void release();

private:
    friend std::optional<std::string> prepare_staging(const std::string&, const std::string&, std::string&,
                                                      StagingLock&);
    int fd_ = -1;
};

// Sets `staging` to the staging path, checked like the destination, takes
// its lock and empties a stale file left there; the message when it may not
// be used, or when another write to the same staging path is in progress.
std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging, StagingLock& lock);

// Renames the staging archive over the destination; the operating-system error on failure.
std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination);

// The tail every writing call shares: the staging archive read back under the
// same budgets, given to `check` (which runs the checking phases and may
// refuse it with a message), and only then moved over the destination as the
// `written` feed ("repaired feed"). Before the move a failure removes the
// staging file; a failed move leaves it, whole and checked.
std::variant<ScanResult, std::string> publish(
    const std::string& staging, const std::string& destination, const Limits& limits, std::string_view written,
    const std::function<std::optional<std::string>(ScanResult&)>& check);

// Removes a file, ignoring any error.
void remove_quietly(const std::string& path);

}  // namespace meridel
