// The staged replacement of a destination: checked before anything is written,
// written beside it under a staging name, moved over it last.
#pragma once
#include <optional>
#include <string>

namespace meridel {

// The destination with its extension replaced by "zip.part".
std::string staging_path_for(const std::string& destination);

// Refuses a destination that is a symbolic link or the source itself.
std::optional<std::string> check_output_path(const std::string& source, const std::string& destination);

// Sets `staging` to the staging path, checked like the destination, with any
// stale file there removed; the message when it may not be used.
std::optional<std::string> prepare_staging(const std::string& source, const std::string& destination,
                                           std::string& staging);

// Renames the staging archive over the destination; the operating-system error on failure.
std::optional<std::string> move_into_place(const std::string& staging, const std::string& destination);

// Removes a file, ignoring any error.
void remove_quietly(const std::string& path);

}  // namespace meridel
