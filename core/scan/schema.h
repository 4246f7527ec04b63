// The known files of a feed: required columns, key columns, required flag.
#pragma once
#include <span>
#include <string_view>

namespace meridel {

struct FileSpec {
    const char* name;
    std::span<const char* const> required_columns;
    std::span<const char* const> key_columns;
    bool required;
};

// All known files in their fixed order.
std::span<const FileSpec> file_specs();
// The record whose name equals `name` byte for byte.
const FileSpec* spec_for(std::string_view name);

}  // namespace meridel
