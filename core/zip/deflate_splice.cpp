#include "zip/deflate_splice.h"

#include <bit>
#include <cstring>

namespace meridel::zip {

namespace {

// A decoding-table entry: bits 0-7 the bits the symbol takes including its
// extra bits, bits 8-10 its kind, bits 16-31 the symbol (code-length codes only).
enum Kind : uint32_t { kPlain = 0, kLength = 1, kEnd = 2, kLong = 3, kBad = 4 };
constexpr uint32_t entry(Kind k, unsigned bits, unsigned symbol = 0) { return bits | k << 8 | symbol << 16; }
inline Kind kind_of(uint32_t e) { return static_cast<Kind>(e >> 8 & 7); }
inline unsigned bits_of(uint32_t e) { return e & 0xff; }

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class Alphabet { kLitLen, kDistance, kCodeLength };

uint32_t symbol_entry(Alphabet a, unsigned symbol, unsigned len) {
    switch (a) {
        case Alphabet::kLitLen:
            if (symbol < 256) return entry(kPlain, len);
            if (symbol == 256) return entry(kEnd, len);
            if (symbol < 286) return entry(kLength, len + kLengthExtra[symbol - 257]);
            return entry(kBad, 0);
        case Alphabet::kDistance:
            return symbol < 30 ? entry(kPlain, len + kDistanceExtra[symbol]) : entry(kBad, 0);
        case Alphabet::kCodeLength:
            break;
    }
    return entry(kPlain, len, symbol);
}

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kFastBits = 10;  // longer codes are rare and decoded bit by bit
constexpr uint64_t kFastMask = (1u << kFastBits) - 1;

struct Code {
    uint32_t fast[1u << kFastBits];
    uint16_t count[kMaxCodeBits + 1];
    uint16_t sorted[288];  // symbols by code length, then value: the canonical order
    Alphabet alphabet;
};

// The canonical code of `n` code lengths; false when it is over-subscribed.
// Incomplete codes are accepted: their unused patterns decode as bad.
bool build(Code& c, const uint8_t* lens, unsigned n, Alphabet a) {
    c.alphabet = a;
    std::memset(c.count, 0, sizeof c.count);
    for (unsigned s = 0; s < n; ++s) c.count[lens[s]]++;
    c.count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l <= kMaxCodeBits; ++l) {
        left = (left << 1) - c.count[l];
        if (left < 0) return false;
    }
    uint16_t next[kMaxCodeBits + 1] = {0};
    for (unsigned l = 1; l < kMaxCodeBits; ++l) next[l + 1] = static_cast<uint16_t>(next[l] + c.count[l]);
    for (unsigned s = 0; s < n; ++s)
        if (lens[s]) c.sorted[next[lens[s]]++] = static_cast<uint16_t>(s);

    for (auto& e : c.fast) e = entry(kBad, 0);
    unsigned code = 0, index = 0;
    for (unsigned l = 1; l <= kMaxCodeBits; ++l, code <<= 1) {
        for (unsigned k = 0; k < c.count[l]; ++k, ++index, ++code) {
            // Codes are sent most significant bit first into an LSB-first stream.
            unsigned rev = 0;
            for (unsigned b = 0; b < l; ++b) rev |= (code >> b & 1) << (l - 1 - b);
            if (l <= kFastBits) {
                const uint32_t e = symbol_entry(a, c.sorted[index], l);
                for (unsigned i = rev; i < (1u << kFastBits); i += 1u << l) c.fast[i] = e;
            } else {
                c.fast[rev & kFastMask] = entry(kLong, 0);
            }
        }
    }
    return true;
}

uint32_t decode_long(const Code& c, uint64_t bits) {
    int code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= kMaxCodeBits; ++l) {
        code |= static_cast<int>(bits & 1);
        bits >>= 1;
        const int count = c.count[l];
        if (code - first < count) return symbol_entry(c.alphabet, c.sorted[index + code - first], l);
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return entry(kBad, 0);
}

inline uint32_t decode(const Code& c, uint64_t bits) {
    const uint32_t e = c.fast[bits & kFastMask];
    return kind_of(e) == kLong ? decode_long(c, bits) : e;
}

struct FixedCodes {
    Code litlen, distance;
    FixedCodes() {
        uint8_t lens[288];
        std::memset(lens, 8, 144);
        std::memset(lens + 144, 9, 112);
        std::memset(lens + 256, 7, 24);
        std::memset(lens + 280, 8, 8);
        build(litlen, lens, 288, Alphabet::kLitLen);
        std::memset(lens, 5, 32);
        build(distance, lens, 32, Alphabet::kDistance);
    }
};

// An LSB-first bit reader that past the end supplies a few zero bytes and then fails.
struct Bits {
    const uint8_t* begin;
    const uint8_t* p;
    const uint8_t* end;
    uint64_t buf = 0;
    unsigned count = 0;
    unsigned phantom = 0;  // zero bytes supplied past the end

    uint64_t pos() const { return (static_cast<uint64_t>(p - begin) + phantom) * 8 - count; }

    // Leaves at least 56 bits in the buffer.
    bool refill() {
        if (count >= 56) return true;
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
            // Bits of a byte loaded twice land on themselves, so the overlap is harmless.
            buf |= w << count;
            p += (63 - count) >> 3;
            count |= 56;
            return true;
        }
        while (count < 56) {
            if (p < end)
                buf |= static_cast<uint64_t>(*p++) << count;
            else if (++phantom > 8)
                return false;
            count += 8;
        }
        return true;
    }
    void consume(unsigned n) {
        buf >>= n;
        count -= n;
    }
    unsigned take(unsigned n) {
        const unsigned v = static_cast<unsigned>(buf & ((uint64_t{1} << n) - 1));
        consume(n);
        return v;
    }
    void seek(size_t byte) {
        p = begin + byte;
        buf = 0;
        count = 0;
        phantom = 0;
    }
};

// Steps over one Huffman-coded block's symbols up to its end-of-block code.
bool walk_symbols(Bits& in, const Code& litlen, const Code& distance) {
    for (;;) {
        // One refill covers the longest literal/length plus distance: 15+5 + 15+13 bits.
        if (in.count < 48 && !in.refill()) return false;
        uint32_t e = litlen.fast[in.buf & kFastMask];
        if (e < entry(kLength, 0)) {  // a literal, by far the most common
            in.consume(e);
            continue;
        }
        if (kind_of(e) == kLong) e = decode_long(litlen, in.buf);
        in.consume(bits_of(e));
        if (kind_of(e) == kLength) {
            const uint32_t d = decode(distance, in.buf);
            if (kind_of(d) != kPlain) return false;
            in.consume(bits_of(d));
        } else if (kind_of(e) != kPlain) {
            return kind_of(e) == kEnd;
        }
    }
}

bool read_dynamic_codes(Bits& in, Code& litlen, Code& distance) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    if (!in.refill()) return false;
    const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, nclen = in.take(4) + 4;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t clens[19] = {0};
    for (unsigned i = 0; i < nclen; ++i) {
        if (!in.refill()) return false;
        clens[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    }
    Code clcode;
    if (!build(clcode, clens, 19, Alphabet::kCodeLength)) return false;
    uint8_t lens[286 + 30];
    const unsigned total = nlit + ndist;
    for (unsigned i = 0; i < total;) {
        if (!in.refill()) return false;
        const uint32_t e = clcode.fast[in.buf & kFastMask];
        if (kind_of(e) != kPlain) return false;
        in.consume(bits_of(e));
        const unsigned sym = e >> 16;
        if (sym < 16) {
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (sym == 16) {
            if (i == 0) return false;
            value = lens[i - 1];
            repeat = 3 + in.take(2);
        } else if (sym == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (repeat > total - i) return false;
        std::memset(lens + i, value, repeat);
        i += repeat;
    }
    if (lens[256] == 0) return false;  // a block must be able to end
    return build(litlen, lens, nlit, Alphabet::kLitLen) && build(distance, lens + nlit, ndist, Alphabet::kDistance);
}

}  // namespace

std::optional<FinalBlock> find_final_block(const uint8_t* data, size_t n) {
    static const FixedCodes fixed;
    Bits in{data, data, data + n};
    Code litlen, distance;
    for (;;) {
        const uint64_t header = in.pos();
        if (!in.refill()) return std::nullopt;
        const bool last = in.take(1);
        switch (in.take(2)) {
            case 0: {
                in.consume(in.count & 7);  // stored data starts on a byte boundary
                const unsigned len = in.take(16), nlen = in.take(16);
                const uint64_t bit = in.pos();
                if (len != (~nlen & 0xffff) || bit > uint64_t{n} * 8 || len > n - bit / 8) return std::nullopt;
                const uint64_t at = bit / 8;
                in.seek(at + len);
                break;
            }
            case 1:
                if (!walk_symbols(in, fixed.litlen, fixed.distance)) return std::nullopt;
                break;
            case 2:
                if (!read_dynamic_codes(in, litlen, distance) || !walk_symbols(in, litlen, distance)) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        if (last) {
            const uint64_t end = in.pos();
            if (end > uint64_t{n} * 8 || (end + 7) / 8 != n) return std::nullopt;
            return FinalBlock{header, end};
        }
    }
}

size_t make_continuable(uint8_t* data, size_t n, const FinalBlock& f) {
    data[f.header_bit / 8] &= static_cast<uint8_t>(~(1u << (f.header_bit % 8)));
    const unsigned used = f.end_bit % 8;  // bits taken in the last byte; 0 when it is full
    if (used) data[n - 1] &= static_cast<uint8_t>((1u << used) - 1);
    // The empty stored block: three zero header bits, padding, LEN 0 and NLEN 0xffff.
    // Its header fits in the last byte only when at least three bits are free there.
    if (used == 0 || used > 5) data[n++] = 0;
    data[n++] = 0;
    data[n++] = 0;
    data[n++] = 0xff;
    data[n++] = 0xff;
    return n;
}

size_t write_stored_piece(const uint8_t* in, size_t n, uint8_t* out, bool final) {
    size_t o = 0;
    do {
        const size_t len = n < 65535 ? n : 65535;
        out[o++] = final && len == n ? 1 : 0;  // BFINAL, type stored, padding to the byte
        out[o++] = static_cast<uint8_t>(len);
        out[o++] = static_cast<uint8_t>(len >> 8);
        out[o++] = static_cast<uint8_t>(~len);
        out[o++] = static_cast<uint8_t>(~len >> 8);
        if (len) std::memcpy(out + o, in, len);
        o += len;
        in += len;
        n -= len;
    } while (n);
    return o;
}

}  // namespace meridel::zip
