/*
 * Finds the archive's end record by scanning backwards through the last kTailBytes of the file,
 * checks the directory limits, and lists the central directory's names. search_end_record reads
 * the tail once and tests each signature match. A classic record is accepted only when the
 * directory ends where it begins; otherwise it falls back to the ZIP64 locator and record.
 * find_end_record adds the size and entry limits, and central_directory_names takes an accepted
 * EndRecord and walks its records in order.
 */
#include "zip/end_record.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "zip/codecs.h"

namespace meridel::zip {

namespace {

constexpr uint64_t kTailBytes = 131113;  // largest comment, two records and a locator, with room
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Reads exactly n bytes or explains why not.
std::optional<std::string> read_exact(const Bounded& view, uint64_t offset, void* buf, uint64_t n) {
    // A short count counts as a failure here, so callers never see a partly filled buffer.
    auto got = view.read_at(offset, buf, n);
    if (auto* e = std::get_if<std::string>(&got)) return *e;
    if (std::get<uint64_t>(got) != n) return std::string("failed to fill whole buffer");
    return std::nullopt;
}

}  // namespace

std::variant<EndRecord, std::string> search_end_record(const Bounded& view) {
    const uint64_t size = view.len();
    const uint64_t tail = std::min(size, kTailBytes);
    // For a file smaller than kTailBytes the whole file is read and base is 0.
    const uint64_t base = size - tail;
    std::vector<uint8_t> buf(tail);
    if (auto e = read_exact(view, base, buf.data(), tail)) return "cannot read archive tail: " + *e;

    if (tail >= 22) {
        // Scanning starts at the last offset where a 22-byte record fits and moves backwards, so
        // the candidate nearest the end that passes wins.
        for (uint64_t p = tail - 22;; --p) {
            const uint8_t* rec = buf.data() + p;
            // The 16-bit comment length at offset 20 must fit inside the buffer; archive_end then
            // stops just after the comment, so bytes past it are left out.
            if (le32(rec) == kEndSig && p + 22 + le16(rec + 20) <= tail) {
                const uint64_t pos = base + p;
                const uint64_t archive_end = pos + 22 + le16(rec + 20);
                const uint16_t entries = le16(rec + 10);
                const uint32_t cd_size = le32(rec + 12);
                const uint32_t cd_offset = le32(rec + 16);
                if (entries != 0xffff && cd_size != 0xffffffff && cd_offset != 0xffffffff) {
                    // Example: a directory at 100 of 50 bytes is accepted only for a record at
                    // 150; any other match is skipped and the scan goes on.
                    if (pos == uint64_t{cd_offset} + cd_size) return EndRecord{entries, cd_size, cd_offset, archive_end};
                } else if (p >= 20 && le32(rec - 20) == kLocatorSig && pos - 20 > 55) {
                    // A full-sized tail always holds the locator of any candidate whose comment fits,
                    // so looking only inside the buffer loses nothing.
                    const uint64_t locator = pos - 20;
                    // The locator stores the ZIP64 record's absolute offset at byte 8; the earlier
                    // check that pos - 20 > 55 keeps locator - 56 from wrapping.
                    const uint64_t rec64_at = le64(rec - 20 + 8);
                    // The 56-byte ZIP64 record must lie wholly before its locator.
                    if (rec64_at <= locator - 56) {
                        uint8_t r64[56];
                        if (auto e = read_exact(view, rec64_at, r64, sizeof r64)) return "cannot read ZIP64 record: " + *e;
                        const uint64_t size64 = le64(r64 + 40), offset64 = le64(r64 + 48);
                        // The first test rejects a sum that wraps; the second requires the
                        // directory to end exactly where the ZIP64 record starts.
                        if (le32(r64) == kEnd64Sig && size64 + offset64 >= size64 && size64 + offset64 == rec64_at)
                            return EndRecord{le64(r64 + 32), size64, offset64, archive_end};
                    }
                }
            }
            // p is unsigned, so the loop stops here instead of wrapping past zero.
            if (p == 0) break;
        }
    }
    return std::string("no end-of-central-directory record found");
}

std::variant<EndRecord, std::string> find_end_record(const File& file) {
    auto size = file.size();
    if (auto* e = std::get_if<std::string>(&size)) return "cannot read archive length: " + *e;
    auto found = search_end_record(Bounded(file, std::get<uint64_t>(size)));
    if (auto* end = std::get_if<EndRecord>(&found)) {
        // Limits apply only to a found record; a search error is passed on unchanged.
        if (end->cd_size > kMaxCentralDirectoryBytes)
            return "central directory of " + std::to_string(end->cd_size) + " bytes exceeds the " +
                   std::to_string(kMaxCentralDirectoryBytes) + "-byte limit";
        if (end->entries > kMaxEntries)
            return "archive declares " + std::to_string(end->entries) + " entries, over the " +
                   std::to_string(kMaxEntries) + "-entry limit";
    }
    return found;
}

std::variant<std::vector<std::string>, std::string> central_directory_names(const File& file, const EndRecord& end) {
    std::vector<uint8_t> cd(end.cd_size);
    auto got = file.read_at(end.cd_offset, cd.data(), end.cd_size);
    if (auto* e = std::get_if<std::string>(&got)) return "cannot read central directory: " + *e;
    if (std::get<uint64_t>(got) != end.cd_size) return std::string("cannot read central directory: failed to fill whole buffer");

    std::vector<std::string> names;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < end.entries; ++i) {
        // A central record has a fixed 46-byte part with the name length at 28, extra length at 30
        // and comment length at 32.
        if (cd.size() - pos < 46) return std::string("truncated central-directory record");
        const uint8_t* rec = cd.data() + pos;
        if (le32(rec) != kCentralSig) return std::string("invalid central-directory record signature");
        const uint64_t name_len = le16(rec + 28);
        if (cd.size() - pos - 46 < name_len) return std::string("truncated central-directory file name");
        names.push_back(utf8::decode_lossy({reinterpret_cast<const char*>(rec + 46), name_len}));
        // Moves past the name, extra field and comment to the next record; bytes after the last
        // declared entry are never read.
        pos += 46 + name_len + le16(rec + 30) + le16(rec + 32);
        // A record stepping past the end leaves nothing for the next one, which then reads as truncated.
        if (pos > cd.size()) pos = cd.size();
    }
    return names;
}

}  // namespace meridel::zip
