#include "csv/delimiter_guard.h"

#include <cstring>

#include "csv/in_place_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meridel::csv {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

bool is_special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// Set bits, inline: without POPCNT the builtin is a call.
inline uint64_t bits64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

#if defined(__SSE2__)
// Where the commas, quotes and line breaks of 64 bytes are.
struct Specials {
    uint64_t commas = 0, quotes = 0, breaks = 0;
};

inline Specials specials64(const char* p) {
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    Specials s;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto bits = [&](__m128i hit) {
            return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
        };
        s.commas |= bits(_mm_cmpeq_epi8(v, comma));
        s.quotes |= bits(_mm_cmpeq_epi8(v, quote));
        s.breaks |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    }
    return s;
}
#endif

}  // namespace

DelimiterGuard::DelimiterGuard(uint64_t guard, uint64_t max_record_bytes)
    : guard_(guard), max_bytes_(max_record_bytes), record_limit_(max_record_bytes) {}

void DelimiterGuard::tripped(Trip kind) {
    trip_ = kind;
    trip_line_ = record_line_;
}

inline void DelimiterGuard::count_line(char c, uint64_t pos) {
    if (c == '\r') {
        ++line_;
        last_cr_ = pos;
    } else if (last_cr_ == UINT64_MAX || last_cr_ + 1 != pos) {
        ++line_;
    }
}

inline void DelimiterGuard::end_record(uint64_t pos) {
    if (pos > record_start_) block_record_ = true;
    block_whole_ = pos + 1;
    record_start_ = pos + 1;
    record_limit_ = sat_add(record_start_, max_bytes_);
    record_line_ = line_;
    delimiters_ = 0;
    state_ = kStart;
}

inline bool DelimiterGuard::special(char c, uint64_t pos) {
    // A plain byte before this one already made the record too long.
    if (pos > record_limit_) {
        tripped(Trip::RecordBytes);
        return false;
    }
    // Plain bytes since the last special one leave a field start or a closed quote.
    if (pos > seen_ && state_ != kQuoted) state_ = kUnquoted;
    seen_ = pos + 1;
    switch (c) {
        case '"':
            state_ = state_ == kQuoted ? kQuoteInQuoted : state_ == kUnquoted ? kUnquoted : kQuoted;
            break;
        case ',':
            if (state_ == kQuoted) break;
            state_ = kStart;
            if (++delimiters_ > guard_) {
                tripped(Trip::Delimiters);
                return false;
            }
            break;
        default:  // CR or LF
            count_line(c, pos);
            if (state_ == kQuoted) break;
            end_record(pos);
            return true;
    }
    if (pos == record_limit_) {
        tripped(Trip::RecordBytes);
        return false;
    }
    return true;
}

bool DelimiterGuard::scan_block(const char* window, uint64_t base, uint64_t from, uint64_t to) {
    block_whole_ = 0;
    block_record_ = false;
    const char* d = window + (from - base);
    const size_t n = static_cast<size_t>(to - from);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        const Specials m = specials64(d + i);
        const uint64_t at = from + i;
        // No quote and no limit within reach (a record starting here has its
        // limit further on than the current one): every line break ends a
        // record and only the commas after the last one still count.
        if (!m.quotes && state_ != kQuoted && record_limit_ >= at + 64 && delimiters_ + 64 <= guard_) {
            if (!(m.commas | m.breaks)) continue;
            uint64_t rest = m.commas;
            for (uint64_t left = m.breaks; left; left &= left - 1) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(left));
                count_line(d[i + k], at + k);
                end_record(at + k);
                rest = m.commas & ~((uint64_t{2} << k) - 1);  // 0 after bit 63
            }
            delimiters_ += bits64(rest);
            // A comma or a line break leaves a field start, whatever came before.
            seen_ = at + 64 - static_cast<unsigned>(__builtin_clzll(m.commas | m.breaks));
            state_ = kStart;
            continue;
        }
        for (uint64_t left = m.commas | m.quotes | m.breaks; left; left &= left - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(left));
            if (!special(d[i + k], at + k)) return false;
        }
    }
#endif
    for (; i < n; ++i)
        if (is_special(d[i]) && !special(d[i], from + i)) return false;
    if (to > record_limit_) {
        tripped(Trip::RecordBytes);
        return false;
    }
    if (block_whole_) {
        whole_ = block_whole_;
        any_record_ |= block_record_;
    }
    return true;
}

void DelimiterGuard::scan(const char* window, uint64_t base, uint64_t end, bool final) {
    while (trip_ == Trip::None && pos_ < end) {
        uint64_t to = read_block_end(pos_);
        if (to > end) {
            if (!final) return;
            to = end;
        }
        if (pos_ == 0 && to == kReadPrefix && std::memcmp(window + (pos_ - base), "\xEF\xBB\xBF", 3) == 0) {
            // The byte-order mark is no part of any record.
            bom_ = 3;
            seen_ = record_start_ = 3;
            record_limit_ = sat_add(3, max_bytes_);
        } else if (!scan_block(window, base, pos_, to)) {
            return;
        }
        pos_ = to;
    }
    if (final && trip_ == Trip::None && pos_ == end) {
        any_record_ |= record_start_ < end;
        whole_ = end;
    }
}

}  // namespace meridel::csv
