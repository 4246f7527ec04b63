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

// Refuses a destination that is a symbolic link, anything else than a
// regular file, a staging path itself or the source.
std::optional<std::string> check_output_path(const std::string& source, const std::string& destination);

// The staging file, held open and locked exclusively for a write's whole
// life: two writes whose destinations share a staging path (the same output,
// or out.zip and out.gtfs) would otherwise remove, fill and rename each
// other's file. Held open, it also tells whether the file now at the path is
// still this write's own. On a file system without locks it is only held open.
class StagingLock {
public:
    StagingLock() = default;
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;
    ~StagingLock() { release(); }
    void release();
    // Whether `fd` is the file held.
    bool holds_descriptor(int fd) const;
    // Whether the file at `path` (not followed if a link) is the file held.
    bool holds(const std::string& path) const;

private:
    friend std::optional<std::string> prepare_staging(const std::string&, const std::string&, std::string&,
                                                      StagingLock&);
    int fd_ = -1;
};

// Sets `staging` to the staging path, checked like the destination, takes
// its lock and clears a stale file left there; the message when it may not
// be used, or when another write to the same staging path is in progress.
// A file it cannot open or lock is never removed.
std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging, StagingLock& lock);

// Renames the staging archive over the destination; the operating-system error on failure.
std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination);

// The tail every writing call shares: the staging archive read back under the
// same budgets, given to `check` (which runs the checking phases and may
// refuse it with a message), and only then moved over the destination as the
// `written` feed ("repaired feed"). Only the file `lock` holds is read back
// and moved: if another has taken its name, nothing is published. Before the
// move a failure removes the staging file (if still the one held); a failed
// move leaves it, whole and checked.
std::variant<ScanResult, std::string> publish(
    const std::string& staging, const std::string& destination, const Limits& limits, std::string_view written,
    const StagingLock& lock, const std::function<std::optional<std::string>(ScanResult&)>& check);

// Removes the staging file if it is still the one `lock` holds, ignoring any error.
void remove_staging(const std::string& path, const StagingLock& lock);

}  // namespace meridel
