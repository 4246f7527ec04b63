// One archive member decompressed a piece at a time, for readers that must
// never hold the whole member.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zip/archive.h"

namespace meridel::zip {

class MemberStream {
public:
    // Fails as Archive::decoder does: for an encrypted member or an unsupported
    // method, when the member's data cannot be located, or when its method
    // would claim more than `memory` bytes before any output (a stream holds no
    // output, so the member's budgets are what bounds it). The archive's file
    // must outlive the stream. With `ahead`, a thread of the stream's own
    // decompresses a few pieces ahead of the reader, so that the reader's
    // work and the decoder's overlap; what read() gives is the same.
    static std::variant<MemberStream, OpenFailure> open(Archive& archive, size_t index, uint64_t memory,
                                                        bool ahead = false);
    MemberStream(MemberStream&&) noexcept;
    MemberStream& operator=(MemberStream&&) noexcept;
    ~MemberStream();

    // Fills at most n (> 0) bytes of `out` and returns how many; 0 once the
    // member has ended and its CRC-32 matched. Corrupt or truncated data, a
    // failed read or a checksum mismatch is an error text, returned from the
    // first call that has no bytes to hand out before it, and from every later one.
    std::variant<size_t, std::string> read(char* out, size_t n);
    // Bytes handed out so far.
    uint64_t produced() const;

private:
    struct State;
    explicit MemberStream(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace meridel::zip
