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

// Set bits of a 16-bit mask, inline: without POPCNT the builtin is a call.
inline unsigned bits16(unsigned x) {
    x = x - ((x >> 1) & 0x5555);
    x = (x & 0x3333) + ((x >> 2) & 0x3333);
    x = (x + (x >> 4)) & 0x0F0F;
    return (x + (x >> 8)) & 0x1F;
}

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
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"'), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
        const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        const unsigned breaks =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        const uint64_t at = from + i;
        // No quote and no limit within reach (a record starting here has its
        // limit further on than the current one): every line break ends a
        // record and only the commas after the last one still count.
        if (!quotes && state_ != kQuoted && record_limit_ >= at + 16 && delimiters_ + bits16(commas) <= guard_) {
            if (!(commas | breaks)) continue;
            unsigned rest = commas;
            for (unsigned left = breaks; left; left &= left - 1) {
                unsigned k = static_cast<unsigned>(__builtin_ctz(left));
                count_line(d[i + k], at + k);
                end_record(at + k);
                rest = commas & ~((2u << k) - 1);
            }
            delimiters_ += bits16(rest);
            // A comma or a line break leaves a field start, whatever came before.
            seen_ = at + 32 - static_cast<unsigned>(__builtin_clz(commas | breaks));
            state_ = kStart;
            continue;
        }
        unsigned mask = commas | quotes | breaks;
        while (mask) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
            if (!special(d[i + k], from + i + k)) return false;
            mask &= mask - 1;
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
