#include "csv/in_place_parser.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meridel::csv {

namespace {

bool special(unsigned char c) { return c == ',' || c == '\r' || c == '\n'; }

// Finds the first ',', CR or LF at or after `r`; ORs every byte passed into `high`.
size_t scan_unquoted(const char* d, size_t r, size_t n, unsigned char& high) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    while (r + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + r));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)),
                                   _mm_cmpeq_epi8(v, lf));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
            if (hi & ((1u << k) - 1)) high |= 0x80;
            return r + k;
        }
        if (hi) high |= 0x80;
        r += 16;
    }
#endif
    while (r < n) {
        unsigned char c = static_cast<unsigned char>(d[r]);
        if (special(c)) break;
        high |= c;
        ++r;
    }
    return r;
}

}  // namespace

InPlaceParser::InPlaceParser(char* data, size_t size, size_t start, uint64_t guard)
    : data_(data), size_(size), r_(start), guard_(guard) {}

void InPlaceParser::reset(char* data, size_t size, size_t start, uint64_t guard) {
    data_ = data;
    size_ = size;
    r_ = start;
    guard_ = guard;
    line_ = 1;
    at_end_ = tripped_ = drained_ = false;
    trip_pos_ = 0;
    trip_line_ = 0;
    queue_.clear();
    head_ = 0;
    pending_spans_.clear();
    begin_ = count_ = spans_from_ = 0;
    high_ = false;
    plain_ = true;
}

bool InPlaceParser::parse_record() {
    char* d = data_;
    const size_t n = size_;
    // Blank lines are not records.
    while (r_ < n && (d[r_] == '\r' || d[r_] == '\n')) {
        if (d[r_] == '\r' || r_ == 0 || d[r_ - 1] != '\r') ++line_;
        ++r_;
    }
    if (r_ >= n) return false;

    const uint64_t start_line = line_;
    const size_t begin = r_;
    const size_t spans_from = pending_spans_.size();
    uint64_t delimiters = 0;
    unsigned char high = 0;
    size_t terminator = n;
    bool plain = true;

    for (;;) {
#if defined(__SSE2__)
        // Runs of unquoted fields, sixteen bytes at a time.
        if (r_ + 16 <= n && d[r_] != '"') {
            Fast fast = fast_fields(delimiters, high);
            if (fast == Fast::Ended) {
                terminator = r_ - 1;
                break;
            }
            if (fast == Fast::Tripped) {
                trip_line_ = start_line;
                pending_spans_.truncate(spans_from);
                return false;
            }
        }
#endif
        // One field.
        size_t field_begin = r_;
        size_t w = r_;  // where a quoted value is written back
        bool quoted = r_ < n && d[r_] == '"';
        if (quoted) {
            plain = false;
            ++r_;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(d + r_, '"', n - r_));
                size_t end = q ? static_cast<size_t>(q - d) : n;
                for (size_t i = r_; i < end; ++i) {
                    unsigned char c = static_cast<unsigned char>(d[i]);
                    high |= c;
                    if (c == '\r' || (c == '\n' && d[i - 1] != '\r')) ++line_;
                }
                std::memmove(d + w, d + r_, end - r_);
                w += end - r_;
                r_ = end;
                if (r_ >= n) break;
                ++r_;  // closing (or first of a doubled) quote
                if (r_ < n && d[r_] == '"') {
                    d[w++] = '"';
                    ++r_;
                    continue;
                }
                break;
            }
        }
        // Unquoted bytes (or what follows a closing quote); quotes here are literal.
        size_t stop = scan_unquoted(d, r_, n, high);
        if (quoted) {
            std::memmove(d + w, d + r_, stop - r_);
            w += stop - r_;
        } else {
            w = stop;
        }
        r_ = stop;
        pending_spans_.push_back(field_begin);
        pending_spans_.push_back(w);
        if (r_ >= n) break;
        char c = d[r_];
        if (c == ',') {
            ++r_;
            if (++delimiters > guard_) {
                tripped_ = true;
                trip_pos_ = r_ - 1;
                trip_line_ = start_line;
                pending_spans_.truncate(spans_from);
                return false;
            }
            continue;
        }
        // CR or LF ends the record.
        if (c == '\r' || r_ == 0 || d[r_ - 1] != '\r') ++line_;
        terminator = r_++;
        break;
    }
    queue_.push_back({begin, spans_from, pending_spans_.size() - spans_from, terminator, high >= 0x80, plain});
    return true;
}

#if defined(__SSE2__)
InPlaceParser::Fast InPlaceParser::fast_fields(uint64_t& delimiters, unsigned char& high) {
    const char* d = data_;
    const size_t n = size_;
    const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    size_t field_begin = r_;
    for (size_t pos = r_; pos + 16 <= n; pos += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
        pending_spans_.ensure_room(32);
        while (mask) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
            size_t at = pos + k;
            pending_spans_.push_unchecked(field_begin);
            pending_spans_.push_unchecked(at);
            if (d[at] != ',') {
                // CR or LF ends the record.
                if (hi & ((1u << k) - 1)) high |= 0x80;
                if (d[at] == '\r' || d[at - 1] != '\r') ++line_;
                r_ = at + 1;
                return Fast::Ended;
            }
            if (++delimiters > guard_) {
                tripped_ = true;
                trip_pos_ = at;
                return Fast::Tripped;
            }
            field_begin = at + 1;
            if (field_begin < n && d[field_begin] == '"') {
                if (hi & ((2u << k) - 1)) high |= 0x80;
                r_ = field_begin;
                return Fast::Stopped;
            }
            mask &= mask - 1;
        }
        if (hi) high |= 0x80;
    }
    // Too close to the end for a full load: the field in progress starts over.
    r_ = field_begin;
    return Fast::Stopped;
}
#endif

bool InPlaceParser::releasable(const Queued& q) const {
    if (at_end_ || q.terminator < kReadPrefix || q.terminator >= size_) return true;
    size_t end = read_block_end(q.terminator);
    if (r_ >= end) return true;
    // A trip later in the same block needs more than `guard` bytes after it.
    return end - q.terminator - 1 <= guard_;
}

void InPlaceParser::pop() {
    const Queued& q = queue_[head_++];
    begin_ = q.begin;
    high_ = q.high;
    plain_ = q.plain;
    spans_from_ = q.spans_from;
    count_ = q.count / 2;
    drained_ = head_ == queue_.size();
}

// Drops the records already handed out. Short records rarely let the queue
// empty (the next block's are already waiting), and without this it would
// keep every record of the member.
void InPlaceParser::compact() {
    const size_t from = queue_[head_].spans_from;
    const size_t kept = pending_spans_.size() - from;
    std::memmove(pending_spans_.data(), pending_spans_.data() + from, kept * sizeof(size_t));
    pending_spans_.truncate(kept);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (Queued& q : queue_) q.spans_from -= from;
    head_ = 0;
}

InPlaceParser::Status InPlaceParser::next() {
    if (drained_) {
        queue_.clear();
        head_ = 0;
        pending_spans_.clear();
        drained_ = false;
    } else if (head_ >= 4096) {
        compact();
    }
    for (;;) {
        if (head_ < queue_.size()) {
            if (tripped_ || releasable(queue_[head_])) {
                pop();
                return Status::Record;
            }
        } else if (tripped_) {
            return Status::Tripped;
        } else if (at_end_) {
            return Status::End;
        }
        if (tripped_ || at_end_) continue;
        if (!parse_record()) {
            if (tripped_) {
                // Records ending in the block whose read failed are never seen.
                size_t cut = read_block_start(trip_pos_);
                while (queue_.size() > head_ && queue_.back().terminator >= cut) {
                    pending_spans_.truncate(queue_.back().spans_from);
                    queue_.pop_back();
                }
            } else {
                at_end_ = true;
            }
        }
    }
}

}  // namespace meridel::csv
