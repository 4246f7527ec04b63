// The ZIP archive reader over a bounded view: central directory (ZIP64
// included), local headers, and bounded decompression of members.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "zip/file.h"

namespace meridel::zip {

// Deflate cannot expand beyond about 1032:1; a member declaring more is lying.
inline constexpr uint64_t kMaxDeflateRatio = 1100;

struct Entry {
    std::string name;                 // decoded member name
    uint16_t method = 0;              // compression method
    uint16_t flags = 0;               // general-purpose flags
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;   // as declared by the central directory
    uint64_t local_header_offset = 0;
    uint32_t unix_mode = 0;           // 0 when the archive carries none
    // The rest of the directory record, for copying a member as stored.
    std::string raw_name;             // name bytes as stored
    uint16_t version_made_by = 0;     // system in the high byte
    uint16_t version_needed = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    bool encrypted() const { return flags & 1; }
};

// The member's file mode: the upper half of the external attributes when set; for a member
// made on MS-DOS, one derived from its directory and read-only attributes; otherwise none.
std::optional<uint32_t> file_mode(const Entry& e);

class Decoder;

// Why a member cannot be decoded.
struct OpenFailure {
    std::string error;
    uint64_t memory = 0;  // set when the method's working memory is over the budget
};

struct ReadResult {
    Bytes data;                       // the decompressed bytes (at most allowed + 1)
    uint64_t produced = 0;            // bytes produced, also on error
    bool over = false;                // more than `allowed` bytes were produced
    std::optional<std::string> error; // read, decompression or checksum error
    uint64_t memory = 0;              // set with `error` when the method's working memory is over allowed
};

class Archive {
public:
    // Parses the central directory found through the end records of `view`.
    static std::variant<Archive, std::string> open(Bounded view);

    size_t size() const { return entries_.size(); }
    const Entry& entry(size_t i) const { return entries_[i]; }

    // Checks the member's local header and finds where its data starts,
    // without decompressing. Error text on failure.
    std::optional<std::string> locate(size_t i);

    // Whether the member can be decompressed at all: an error text naming the
    // reason for encrypted members and unsupported methods.
    std::optional<std::string> open_error(size_t i) const;

    // The one way to a decoder for member i: the member must be decodable, its
    // data inside the view, and the working memory its method claims before
    // any output (a PPMd model) within `memory` bytes. An LZMA dictionary is
    // held to `window` bytes.
    std::variant<std::unique_ptr<Decoder>, OpenFailure> decoder(size_t i, uint64_t window, uint64_t memory);

    // Decompresses member i, producing at most allowed + 1 bytes whatever the
    // member declares (no limit when allowed is UINT64_MAX). The CRC-32 is
    // checked when the member was read to its end.
    ReadResult read(size_t i, uint64_t allowed);

    // The member's stored (compressed) bytes, for raw copying.
    std::variant<Bytes, std::string> read_raw(size_t i);
    // Up to n of those bytes from `offset` on (fewer only past their end), so a large member
    // can be copied in pieces.
    std::variant<uint64_t, std::string> read_raw_at(size_t i, uint64_t offset, void* buf, uint64_t n);

    // For readers that decompress on their own: where the member's stored
    // bytes start in view(), once they are known to lie inside it.
    std::variant<uint64_t, std::string> data_start(size_t i);
    const Bounded& view() const { return view_; }

private:
    explicit Archive(Bounded view) : view_(view) {}
    // What decoder() checks, for the reads that decode without one.
    std::optional<OpenFailure> admit(size_t i, uint64_t memory);
    Bounded view_;
    std::vector<Entry> entries_;
    std::vector<uint64_t> data_offsets_;  // UINT64_MAX until located
};

}  // namespace meridel::zip
