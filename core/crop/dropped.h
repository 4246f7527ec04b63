// The rows a crop drops for a reason worth reporting, tallied per file,
// field and code.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/writer.h"

namespace meridel {

struct DroppedRows {
    std::string code;
    std::string filename;
    std::string field_name;
    std::optional<std::string> parent_filename;
    uint64_t row_count = 0;
    uint64_t value_count = 0;
    std::vector<std::string> sample_values;  // the first 50 distinct values, byte order
};

class Dropped {
public:
    void count(std::string_view file, std::string_view field, std::string_view code,
               std::optional<std::string_view> parent, std::string_view value);
    std::vector<DroppedRows> records() const;
    // Adds every count of `other`, as if counted here.
    void merge(const Dropped& other);

private:
    struct Tally {
        std::optional<std::string> parent;
        uint64_t rows = 0;
        std::set<std::string, std::less<>> values;
    };
    // Keys compared as views, so a lookup builds no strings (libstdc++'s tuples
    // of strings and of views compare only under g++).
    struct KeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::tuple<std::string_view, std::string_view, std::string_view>(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
                   std::tuple<std::string_view, std::string_view, std::string_view>(std::get<0>(b), std::get<1>(b), std::get<2>(b));
        }
    };
    std::map<std::tuple<std::string, std::string, std::string>, Tally, KeyLess> tallies_;
};

void write_dropped_rows(json::Writer& w, const std::vector<DroppedRows>& records);

}  // namespace meridel
