// The field table: for 17 of the known files, every understood column with the
// kind of value it holds and whether a row must give it.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace meridel {

namespace kinds {
struct Text {};
struct Date {};
struct Time {};
struct Integer {
    int64_t min;
    int64_t max;
};
struct Float {
    double min;
    double max;
};
struct Latitude {};
struct Longitude {};
struct Enumeration {
    std::span<const int64_t> allowed;
};
struct Timezone {};
}  // namespace kinds

using FieldKind = std::variant<kinds::Text, kinds::Date, kinds::Time, kinds::Integer, kinds::Float,
                               kinds::Latitude, kinds::Longitude, kinds::Enumeration, kinds::Timezone>;

struct FieldSpec {
    FieldKind kind;
    std::string_view name;
    bool required;
};

struct FileFields {
    std::string_view file;
    std::span<const FieldSpec> fields;
    bool report_unknown_columns;
};

// The entry whose file name equals `file` byte for byte, or nullptr.
const FileFields* fields_for(std::string_view file);
// All 17 entries.
std::span<const FileFields> all_file_fields();

}  // namespace meridel
