#include "zip/inflate64.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

namespace meridel::zip {

namespace {

constexpr size_t kWindow = size_t{1} << 16;  // the farthest a Deflate64 match reaches

// A decoding table entry: the bits it takes, the extra bits that follow its
// symbol (for a subtable link: the subtable's index bits), what it is, and its
// value (literal byte, length or distance base, end, or the subtable's start).
enum Kind : uint32_t { kLiteral, kCopy, kEnd, kLink, kBad };
constexpr uint32_t entry(Kind kind, unsigned extra, unsigned value) { return extra << 8 | kind << 13 | value << 16; }
constexpr unsigned bits_of(uint32_t e) { return e & 31; }
constexpr unsigned extra_of(uint32_t e) { return e >> 8 & 31; }
constexpr unsigned kind_of(uint32_t e) { return e >> 13 & 7; }
constexpr unsigned value_of(uint32_t e) { return e >> 16; }

// Root index bits of each table. A code longer than its root goes through a
// subtable of its own prefix; a prefix holds at most one subtable of at most
// 2^(15 - root) entries, and there are no more prefixes than symbols.
constexpr unsigned kLitRoot = 10, kDistRoot = 8, kLenRoot = 7;
constexpr size_t kLitSize = (size_t{1} << kLitRoot) + 288 * (size_t{1} << (15 - kLitRoot));
constexpr size_t kDistSize = (size_t{1} << kDistRoot) + 32 * (size_t{1} << (15 - kDistRoot));
constexpr size_t kLenSize = size_t{1} << kLenRoot;  // code-length codes are 7 bits at most

constexpr uint8_t kLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

uint64_t low(unsigned n) { return (uint64_t{1} << n) - 1; }

std::atomic<uint64_t> tables_built{0};

unsigned reversed(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i, code >>= 1) r = r << 1 | (code & 1);
    return r;
}

// Fills `table` for the canonical code with lengths lens[0..n), each symbol's
// entry taken from `leaf`. False for an oversubscribed code, and for an
// incomplete one unless `lone` allows a single code of one bit.
bool build(uint32_t* table, size_t size, unsigned root, const uint8_t* lens, unsigned n, const uint32_t* leaf, bool lone) {
    tables_built.fetch_add(1, std::memory_order_relaxed);
    unsigned count[16] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        left = left * 2 - static_cast<int>(count[len]);
        if (left < 0) return false;
        if (count[len]) longest = len;
    }
    if (longest > 0 && left > 0 && !(lone && longest == 1)) return false;

    const size_t root_size = size_t{1} << root;
    // A complete code writes every root entry itself; only gaps need marking bad.
    if (left > 0) std::fill(table, table + root_size, entry(kBad, 0, 0));
    unsigned next[16];
    unsigned code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    // Subtables: sized by the longest code under each prefix, laid out after the root.
    uint8_t sub_bits[1 << kLitRoot] = {};
    unsigned codes[288];
    for (unsigned s = 0; s < n; ++s) {
        if (!lens[s]) continue;
        codes[s] = reversed(next[lens[s]]++, lens[s]);
        if (lens[s] > root) {
            uint8_t& b = sub_bits[codes[s] & low(root)];
            b = std::max<uint8_t>(b, static_cast<uint8_t>(lens[s] - root));
        }
    }
    size_t used = root_size;
    for (size_t p = 0; p < root_size && longest > root; ++p) {
        if (!sub_bits[p]) continue;
        const size_t span = size_t{1} << sub_bits[p];
        if (used + span > size) return false;  // cannot happen within the bounds above
        table[p] = entry(kLink, sub_bits[p], static_cast<unsigned>(used)) | root;
        std::fill(table + used, table + used + span, entry(kBad, 0, 0));
        used += span;
    }
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lens[s];
        if (!len) continue;
        if (len <= root) {
            for (size_t i = codes[s]; i < root_size; i += size_t{1} << len) table[i] = leaf[s] | len;
        } else {
            const uint32_t link = table[codes[s] & low(root)];
            const size_t span = size_t{1} << extra_of(link);
            for (size_t i = codes[s] >> root; i < span; i += size_t{1} << (len - root))
                table[value_of(link) + i] = leaf[s] | (len - root);
        }
    }
    return true;
}

// Each symbol's table entry less its code length, for Deflate64 or, with
// `plain`, for Deflate.
struct Leaves {
    uint32_t lit[288];
    uint32_t dist[32];
    uint32_t len[19];

    explicit Leaves(bool plain) {
        // Lengths: codes 257-284 as in Deflate; 285 is 258 there, 3 plus 16 bits here.
        for (unsigned s = 0; s < 256; ++s) lit[s] = entry(kLiteral, 0, s);
        lit[256] = entry(kEnd, 0, 0);
        unsigned base = 3;
        for (unsigned i = 0; i < 28; ++i) {
            const unsigned extra = i < 8 ? 0 : i / 4 - 1;
            lit[257 + i] = entry(kCopy, extra, base);
            base += 1u << extra;
        }
        lit[285] = plain ? entry(kCopy, 0, 258) : entry(kCopy, 16, 3);
        lit[286] = lit[287] = entry(kBad, 0, 0);
        // Distances: codes 30 and 31 (up to 65536 back) exist only in Deflate64.
        base = 1;
        for (unsigned c = 0; c < 32; ++c) {
            const unsigned extra = c < 4 ? 0 : c / 2 - 1;
            dist[c] = plain && c >= 30 ? entry(kBad, 0, 0) : entry(kCopy, extra, base);
            base += 1u << extra;
        }
        for (unsigned s = 0; s < 19; ++s) len[s] = entry(kLiteral, 0, s);
    }
};

const Leaves& leaves(bool plain) {
    if (plain) {
        static const Leaves deflate(true);
        return deflate;
    }
    static const Leaves deflate64(false);
    return deflate64;
}

// The fixed code's tables, the same for every block of every stream: built once,
// since a stream of empty fixed blocks would otherwise rebuild them every 10 bits.
// No fixed code is longer than its root, so the roots are the whole tables.
struct FixedTables {
    uint32_t lit[size_t{1} << kLitRoot];
    uint32_t dist[size_t{1} << kDistRoot];

    explicit FixedTables(const Leaves& leaf) {
        uint8_t lens[288 + 32];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        std::fill(lens + 288, lens + 320, 5);
        build(lit, std::size(lit), kLitRoot, lens, 288, leaf.lit, false);
        build(dist, std::size(dist), kDistRoot, lens + 288, 32, leaf.dist, false);
    }
};

// Built on first use, on whichever thread decodes first.
const FixedTables& fixed_tables(bool plain) {
    if (plain) {
        static const FixedTables deflate(leaves(true));
        return deflate;
    }
    static const FixedTables deflate64(leaves(false));
    return deflate64;
}

class Inflate64 final : public Decoder {
public:
    explicit Inflate64(bool plain) : plain_(plain), window_(new uint8_t[kWindow]), leaf_(leaves(plain)) {}

    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        if (broken_) {
            s.error = broken_;
            return s;
        }
        in_ = &in;
        out_ = out;
        op_ = out;
        end_ = out + n;
        fault_.reset();
        while (!fault_ && op_ < end_ && stage_ != Stage::End) {
            switch (stage_) {
                case Stage::Header: header(); break;
                case Stage::Stored: stored(); break;
                case Stage::Codes: codes(); break;
                case Stage::End: break;
            }
        }
        // An empty block may end the stream with no room left to write.
        while (!fault_ && stage_ == Stage::Header) header();
        s.produced = static_cast<size_t>(op_ - out);
        keep_window(out, s.produced);
        s.ended = stage_ == Stage::End && !fault_;
        broken_ = fault_;
        s.error = std::move(fault_);
        return s;
    }

private:
    enum class Stage { Header, Stored, Codes, End };

    // ---- input ----

    // The current chunk's bytes, taking the next chunk when it is used up.
    // False at the member's end or on a read failure (then fault_ is set).
    bool more_input() {
        if (pos_ < chunk_.size()) return true;
        if (input_done_) return false;
        in_->consume(chunk_.size());
        chunk_ = {};
        pos_ = 0;
        if ((fault_ = in_->next(chunk_))) return false;
        input_done_ = chunk_.empty();
        return !input_done_;
    }

    // At least k (<= 32) bits in the buffer; past the member's end they are
    // zeros, which truncated() then tells apart.
    bool need(unsigned k) {
        while (bitcnt_ < k) {
            uint64_t byte = 0;
            if (more_input()) {
                byte = chunk_[pos_++];
            } else if (fault_) {
                return false;
            } else {
                ++padded_;
            }
            bitbuf_ = (bitbuf_ & low(bitcnt_)) | byte << bitcnt_;
            bitcnt_ += 8;
        }
        return true;
    }
    void drop(unsigned k) {
        bitbuf_ >>= k;
        bitcnt_ -= k;
    }
    // Bits taken that the member never had.
    bool truncated() {
        if (bitcnt_ >= padded_ * 8) return false;
        fail_truncated();
        return true;
    }
    bool take(unsigned k, unsigned& v) {
        if (!need(k)) return false;
        v = static_cast<unsigned>(bitbuf_ & low(k));
        drop(k);
        return !truncated();
    }
    // One symbol through `table`, slowly: any input boundary may fall within it.
    bool decode(const uint32_t* table, unsigned root, uint32_t& e) {
        if (!need(15)) return false;
        e = table[bitbuf_ & low(root)];
        if (kind_of(e) == kLink) {
            drop(root);
            e = table[value_of(e) + (bitbuf_ & low(extra_of(e)))];
        }
        drop(bits_of(e));
        return !truncated();
    }

    void fail(const char* why) { fault_ = std::string("corrupt ") + name() + " stream: " + why; }
    void fail_truncated() { fault_ = std::string("truncated ") + name() + " stream"; }
    const char* name() const { return plain_ ? "deflate" : "deflate64"; }

    // ---- blocks ----

    void header() {
        if (last_) {
            stage_ = Stage::End;
            return;
        }
        unsigned h;
        if (!take(3, h)) return;
        last_ = h & 1;
        switch (h >> 1) {
            case 0: {
                drop(bitcnt_ & 7);
                unsigned len, nlen;
                if (!take(16, len) || !take(16, nlen)) return;
                if (len != (~nlen & 0xffff)) return fail("invalid stored block lengths");
                stored_left_ = len;
                stage_ = Stage::Stored;
                return;
            }
            case 1: return fixed();
            case 2: return dynamic();
            default: return fail("invalid block type");
        }
    }

    void stored() {
        // Whole bytes still in the bit buffer come first (not the zeros past the member's end).
        while (stored_left_ > 0 && op_ < end_ && bitcnt_ >= 8 * (padded_ + 1)) {
            *op_++ = static_cast<uint8_t>(bitbuf_);
            drop(8);
            --stored_left_;
        }
        if (bitcnt_ == 0) bitbuf_ = 0;
        while (stored_left_ > 0 && op_ < end_) {
            if (!more_input()) {
                if (!fault_) fail_truncated();
                return;
            }
            const size_t k = std::min<size_t>({stored_left_, chunk_.size() - pos_, static_cast<size_t>(end_ - op_)});
            std::memcpy(op_, chunk_.data() + pos_, k);
            pos_ += k;
            op_ += k;
            stored_left_ -= static_cast<uint32_t>(k);
        }
        if (stored_left_ == 0) stage_ = Stage::Header;
    }

    void fixed() {
        const FixedTables& t = fixed_tables(plain_);
        lit_tab_ = t.lit;
        dist_tab_ = t.dist;
        stage_ = Stage::Codes;
    }

    void dynamic() {
        unsigned hlit, hdist, hclen;
        if (!take(5, hlit) || !take(5, hdist) || !take(4, hclen)) return;
        hlit += 257;
        hdist += 1;
        hclen += 4;
        if (hlit > 286 || hdist > (plain_ ? 30u : 32u)) return fail("too many length or distance symbols");
        uint8_t lens[288 + 32] = {};
        for (unsigned i = 0; i < hclen; ++i) {
            unsigned v;
            if (!take(3, v)) return;
            lens[kLenOrder[i]] = static_cast<uint8_t>(v);
        }
        if (!build(lens_, kLenSize, kLenRoot, lens, 19, leaf_.len, false)) return fail("invalid code lengths set");
        std::fill(lens, lens + 19, 0);
        for (unsigned i = 0; i < hlit + hdist;) {
            uint32_t e;
            if (!decode(lens_, kLenRoot, e)) return;
            if (kind_of(e) == kBad) return fail("invalid code lengths set");
            const unsigned sym = value_of(e);
            if (sym < 16) {
                lens[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            unsigned rep;
            uint8_t value = 0;
            if (sym == 16) {
                if (i == 0) return fail("invalid bit length repeat");
                value = lens[i - 1];
                if (!take(2, rep)) return;
                rep += 3;
            } else if (sym == 17) {
                if (!take(3, rep)) return;
                rep += 3;
            } else {
                if (!take(7, rep)) return;
                rep += 11;
            }
            if (rep > hlit + hdist - i) return fail("invalid bit length repeat");
            std::fill(lens + i, lens + i + rep, value);
            i += rep;
        }
        if (lens[256] == 0) return fail("invalid code -- missing end-of-block");
        if (!build(lit_, kLitSize, kLitRoot, lens, hlit, leaf_.lit, true)) return fail("invalid literal/lengths set");
        if (!build(dist_, kDistSize, kDistRoot, lens + hlit, hdist, leaf_.dist, true)) return fail("invalid distances set");
        lit_tab_ = lit_;
        dist_tab_ = dist_;
        stage_ = Stage::Codes;
    }

    // ---- compressed data ----

    void codes() {
        if (match_left_ > 0) {
            const size_t k = std::min<size_t>(match_left_, static_cast<size_t>(end_ - op_));
            copy(k, match_dist_);
            match_left_ -= static_cast<uint32_t>(k);
            if (match_left_ > 0) return;
        }
        fast();
        if (fault_ || stage_ != Stage::Codes || op_ == end_ || match_left_ > 0) return;
        // One symbol at a time near the end of a chunk or of the room.
        uint32_t e;
        if (!decode(lit_tab_, kLitRoot, e)) return;
        switch (kind_of(e)) {
            case kLiteral: *op_++ = static_cast<uint8_t>(value_of(e)); return;
            case kEnd: stage_ = Stage::Header; return;
            case kBad: return fail("invalid literal/length code");
        }
        unsigned extra;
        if (!take(extra_of(e), extra)) return;
        const uint32_t len = value_of(e) + extra;
        if (!decode(dist_tab_, kDistRoot, e)) return;
        if (kind_of(e) == kBad) return fail("invalid distance code");
        if (!take(extra_of(e), extra)) return;
        start_match(len, value_of(e) + extra);
    }

    // Matches the decoded length and distance, copying what fits now.
    void start_match(uint32_t len, uint32_t dist) {
        if (dist > total_ + static_cast<uint64_t>(op_ - out_)) return fail("invalid distance too far back");
        const size_t k = std::min<size_t>(len, static_cast<size_t>(end_ - op_));
        copy(k, dist);
        match_left_ = len - static_cast<uint32_t>(k);
        match_dist_ = dist;
    }

    // While a whole length and distance are sure to lie in the chunk, no input
    // check per symbol: the buffer is topped up from 8 bytes read at once.
    // Bits above bitcnt_ are then the stream's next bits or zeros.
    void fast() {
        if (chunk_.size() - pos_ < 16) return;
        bitbuf_ &= low(bitcnt_);
        const uint8_t* const in_end = chunk_.data() + chunk_.size() - 16;
        const uint8_t* ip = chunk_.data() + pos_;
        uint64_t bits = bitbuf_;
        unsigned cnt = bitcnt_;
        uint8_t* op = op_;
        auto refill = [&] {
            uint64_t word;
            std::memcpy(&word, ip, 8);
            bits |= word << cnt;
            ip += (63 - cnt) >> 3;
            cnt = (cnt & 7) | 56;
        };
        auto lookup = [&](const uint32_t* table, unsigned root) {
            uint32_t e = table[bits & low(root)];
            if (kind_of(e) == kLink) {
                bits >>= root;
                cnt -= root;
                e = table[value_of(e) + (bits & low(extra_of(e)))];
            }
            bits >>= bits_of(e);
            cnt -= bits_of(e);
            return e;
        };
        while (ip <= in_end && op < end_) {
            refill();
            uint32_t e = lookup(lit_tab_, kLitRoot);
            if (kind_of(e) == kLiteral) {
                *op++ = static_cast<uint8_t>(value_of(e));
                // Room in the buffer for a second literal without a refill (56 - 15 bits).
                if (op == end_) break;
                e = lookup(lit_tab_, kLitRoot);
                if (kind_of(e) == kLiteral) {
                    *op++ = static_cast<uint8_t>(value_of(e));
                    continue;
                }
            }
            if (kind_of(e) == kEnd) {
                stage_ = Stage::Header;
                break;
            }
            if (kind_of(e) == kBad) {
                fail("invalid literal/length code");
                break;
            }
            const uint32_t len = value_of(e) + static_cast<uint32_t>(bits & low(extra_of(e)));
            bits >>= extra_of(e);
            cnt -= extra_of(e);
            refill();
            e = lookup(dist_tab_, kDistRoot);
            if (kind_of(e) == kBad) {
                fail("invalid distance code");
                break;
            }
            const uint32_t dist = value_of(e) + static_cast<uint32_t>(bits & low(extra_of(e)));
            bits >>= extra_of(e);
            cnt -= extra_of(e);
            const size_t here = static_cast<size_t>(op - out_);
            if (dist <= here && dist >= 8 && len + 8 <= static_cast<size_t>(end_ - op)) {
                // Eight bytes at a time, overshooting into room that the next symbols overwrite.
                const uint8_t* src = op - dist;
                uint8_t* const stop = op + len;
                do {
                    std::memcpy(op, src, 8);
                    op += 8;
                    src += 8;
                } while (op < stop);
                op = stop;
                continue;
            }
            op_ = op;
            start_match(len, dist);
            op = op_;
            if (fault_ || match_left_ > 0) break;
        }
        op_ = op;
        pos_ = static_cast<size_t>(ip - chunk_.data());
        bitbuf_ = bits;
        bitcnt_ = cnt;
    }

    // Copies k bytes from `dist` back: from the window kept from earlier
    // runs, then from this run's own output, repeating when they overlap.
    void copy(size_t k, size_t dist) {
        const size_t here = static_cast<size_t>(op_ - out_);
        if (dist > here) {
            const size_t back = dist - here;
            const size_t from = (wpos_ + kWindow - back) & (kWindow - 1);
            const size_t n = std::min(back, k);
            const size_t first = std::min(n, kWindow - from);
            std::memcpy(op_, window_.get() + from, first);
            std::memcpy(op_ + first, window_.get(), n - first);
            op_ += n;
            k -= n;
        }
        const uint8_t* src = op_ - dist;
        while (k > 0) {
            // Each pass copies what lies between source and destination, twice as much each time.
            const size_t n = std::min(k, static_cast<size_t>(op_ - src));
            std::memcpy(op_, src, n);
            op_ += n;
            k -= n;
        }
    }

    // The last 64 KiB of output, for matches that reach back into earlier runs.
    void keep_window(const uint8_t* out, size_t n) {
        total_ += n;
        if (n > kWindow) {
            out += n - kWindow;
            n = kWindow;
        }
        const size_t first = std::min(n, kWindow - wpos_);
        std::memcpy(window_.get() + wpos_, out, first);
        std::memcpy(window_.get(), out + first, n - first);
        wpos_ = (wpos_ + n) & (kWindow - 1);
    }

    const bool plain_;
    Stage stage_ = Stage::Header;
    bool last_ = false;
    std::optional<std::string> fault_;   // this run's failure
    std::optional<std::string> broken_;  // an earlier run's, which stays

    Source* in_ = nullptr;
    std::span<const uint8_t> chunk_;  // the source's current chunk, read up to pos_
    size_t pos_ = 0;
    bool input_done_ = false;
    uint64_t bitbuf_ = 0;
    unsigned bitcnt_ = 0;
    unsigned padded_ = 0;  // zero bytes added past the member's end

    uint8_t* out_ = nullptr;  // this run's output: out_ to op_ written, up to end_
    uint8_t* op_ = nullptr;
    uint8_t* end_ = nullptr;
    uint32_t stored_left_ = 0;
    uint32_t match_left_ = 0;  // of a match cut short by the end of the room
    uint32_t match_dist_ = 0;

    std::unique_ptr<uint8_t[]> window_;
    size_t wpos_ = 0;     // where the next output byte goes in window_
    uint64_t total_ = 0;  // output before this run

    const Leaves& leaf_;
    const uint32_t* lit_tab_ = nullptr;  // the block's code: lit_ and dist_, or the fixed tables
    const uint32_t* dist_tab_ = nullptr;
    uint32_t lit_[kLitSize];
    uint32_t dist_[kDistSize];
    uint32_t lens_[kLenSize];
};

}  // namespace

std::unique_ptr<Decoder> make_inflate64(bool plain) { return std::make_unique<Inflate64>(plain); }

uint64_t inflate64_tables_built() { return tables_built.load(std::memory_order_relaxed); }

}  // namespace meridel::zip
