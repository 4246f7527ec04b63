// The archive writer: members deflated with zlib as they are written, sizes
// written back into each local header.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zip/archive.h"

namespace meridel::zip {

struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0x21;
};
DosTime dos_time_now();
inline std::optional<uint32_t> file_mode(const Entry& e) { return e.unix_mode ? std::optional<uint32_t>(e.unix_mode) : std::nullopt; }

class Writer {
public:
    static std::variant<Writer, std::string> create(const std::string& path);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();
    std::optional<std::string> begin_member(std::string_view name, DosTime time);
    std::optional<std::string> write(const void* data, size_t n);
    std::optional<std::string> end_member();
    std::optional<std::string> copy_raw(Archive& source, size_t index);
    std::optional<std::string> finish();
    std::optional<std::string> restart();

private:
    struct State;
    explicit Writer(State* s) : s_(s) {}
    State* s_;
};

}  // namespace meridel::zip
