/*
 * Streams one zip member through a growing buffer and hands its records to a TableReader one
 * window at a time. fill() reads more inflated bytes into buffer_, which holds stream offsets
 * base_ to end_, and the delimiter guard marks how far records are whole; the reader only ever
 * sees bytes between taken_ and that mark. open() skips leading blank lines and opens the reader
 * on the first window. next() refills and re-windows whenever the reader runs dry, so it needs a
 * successful open first.
 */
#include "scan/streamed_table.h"

#include <algorithm>
#include <cstring>

#include "common/workers.h"

namespace meridel {

namespace {
// A member this large is decompressed ahead of the parser, on a thread of its own.
constexpr uint64_t kReadAheadFrom = uint64_t{4} << 20;
// Saturating add: sat_add(UINT64_MAX - 1, 4) gives UINT64_MAX, which keeps the growth bound from
// wrapping to a small number.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
}  // namespace

StreamedTable::StreamedTable(zip::MemberStream stream, const FileSpec& spec, const Limits& limits,
                             uint64_t max_record_bytes, size_t window)
    : stream_(std::move(stream)), spec_(spec), guard_(delimiter_guard(limits.max_columns), max_record_bytes) {
    // At least one byte: with zero capacity the growth step doubles to zero, and every read would
    // ask for zero bytes, which fill takes as the end of the stream.
    buffer_.reserve(std::max<size_t>(window, 1));
}

StreamedTable::Opened StreamedTable::open(zip::Archive& archive, size_t index, const FileSpec& spec,
                                          const Limits& limits, uint64_t row_limit, uint64_t max_record_bytes,
                                          Notices& notices, size_t window) {
    Opened result;
    const bool ahead = archive.entry(index).uncompressed_size >= kReadAheadFrom && worker_count() > 1;
    auto stream = zip::MemberStream::open(archive, index, stream_memory(limits), ahead);
    if (auto* refused = std::get_if<zip::OpenFailure>(&stream)) {
        // A memory refusal becomes a budget notice and marks the read incomplete; any other
        // refusal is handed back as error text, with no notice.
        if (refused->memory) {
            // Over the budgets, as the scan reports it.
            notices.push_back(budget_failure(spec.name, refused->error, refused->memory, limits, limits.max_total_bytes));
            result.incomplete = true;
        } else {
            result.error = std::move(refused->error);
        }
        return result;
    }
    std::unique_ptr<StreamedTable> table(
        new StreamedTable(std::move(std::get<zip::MemberStream>(stream)), spec, limits, max_record_bytes, window));
    StreamedTable& t = *table;
    // Up to the header; blank lines before it are let go as they come.
    while (t.fill() && !t.guard_.any_record()) t.taken_ = t.guard_.whole();
    if (!t.guard_.any_record()) {
        if (auto failure = t.failure()) {
            notices.push_back(std::move(*failure));
            result.incomplete = true;
        } else {
            notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
        }
        return result;
    }
    // A byte-order mark can only sit at stream offset 0, so it is skipped only when nothing was
    // dropped before the header.
    const size_t start = t.taken_ == 0 ? t.guard_.bom() : 0;
    t.current_ = t.window();
    auto opened = TableReader::open_window(spec, t.current_, t.window_size(), start, limits, row_limit, notices);
    t.taken_ = t.guard_.whole();
    result.incomplete = opened.incomplete;
    if (!opened.reader) return result;
    t.reader_ = std::move(opened.reader);
    t.joined_ends_.resize(t.reader_->header().size());
    result.reader = std::move(table);
    return result;
}

bool StreamedTable::fill() {
    for (;;) {
        if (guard_.whole() > taken_) return true;
        // A stored read error leads back to this exit on the next pass, and failure() reports it
        // later.
        if (ended_ || read_error_ || guard_.trip() != csv::DelimiterGuard::Trip::None) return false;
        // Keep what is still unread by the reader, at the front.
        const size_t kept = static_cast<size_t>(end_ - taken_);
        // Compaction example: base_ 0, taken_ 1000 and end_ 1500 move 500 bytes to the front and
        // set base_ to 1000.
        if (taken_ > base_) {
            std::memmove(buffer_.data(), buffer_.data() + (taken_ - base_), kept);
            buffer_.resize(kept);
            base_ = taken_;
        }
        // Unread bytes fill the whole capacity, so one unfinished record spans the window. For
        // example, 1 MiB doubles to 2 MiB, clamped to the bound whenever that bound lies above the
        // current capacity.
        if (kept == buffer_.capacity()) {
            // One record fills the window: grow it, but no further than the
            // record-length limit (and a block or two around it) asks.
            const uint64_t bound = sat_add(guard_.max_record_bytes(), 4 * csv::kReadBlock);
            uint64_t grown = uint64_t{buffer_.capacity()} * 2;
            if (grown > bound && bound > buffer_.capacity()) grown = bound;
            buffer_.reserve(static_cast<size_t>(grown));
        }
        auto got = stream_.read(buffer_.data() + kept, buffer_.capacity() - kept);
        if (auto* err = std::get_if<std::string>(&got)) {
            read_error_ = std::move(*err);
            continue;
        }
        const size_t n = std::get<size_t>(got);
        buffer_.resize(kept + n);
        end_ += n;
        // A zero-byte read is the end of the member, and the guard's scan is told so through the
        // same flag.
        ended_ = n == 0;
        guard_.scan(buffer_.data(), base_, end_, ended_);
    }
}

std::optional<Notice> StreamedTable::failure() const {
    switch (guard_.trip()) {
        case csv::DelimiterGuard::Trip::Delimiters:
            return delimiter_guard_failure(spec_.name, guard_.trip_line(), guard_.guard());
        case csv::DelimiterGuard::Trip::RecordBytes:
            return read_failure(spec_.name, "line " + std::to_string(guard_.trip_line()) + " starts a record longer than " +
                                                std::to_string(guard_.max_record_bytes()) + " bytes")
                .with("lineNumber", guard_.trip_line());
        case csv::DelimiterGuard::Trip::None:
            break;
    }
    if (read_error_) return read_failure(spec_.name, *read_error_);
    return std::nullopt;
}

bool StreamedTable::next(Notices& notices) {
    for (;;) {
        if (reader_->next(notices)) {
            take_row();
            return true;
        }
        // A reader tripped by its own limits is not refilled; a guard or read failure is attached
        // through stop() only once fill gives out.
        if (reader_->tripped()) return false;
        if (!fill()) {
            if (auto failure = this->failure()) reader_->stop(notices, std::move(*failure));
            return false;
        }
        current_ = window();
        reader_->next_window(current_, window_size());
        taken_ = guard_.whole();
    }
}

void StreamedTable::take_row() {
    const TableReader& r = *reader_;
    ends_ = r.row_ends().data();
    // An in-place row points into the current window, with one separator byte between fields when
    // it is delimited; a copied row needs no joining.
    if (r.in_place()) {
        text_ = current_ + r.row_offset();
        separator_ = r.delimited() ? 1 : 0;
    } else {
        text_ = r.row_copy().data();
        separator_ = 0;
    }
}

// Closes the gaps between fields in place. Row "ab,c,de" with ends {2,4,7} becomes "abcde" with
// ends {2,3,5}. The new ends go to joined_ends_ and separator_ is cleared, so a second call does
// nothing.
void StreamedTable::join() {
    if (!separator_) return;
    char* row = current_ + reader_->row_offset();  // the window's own bytes, free to rewrite
    const uint64_t* from = ends_;
    uint64_t* to = joined_ends_.data();
    const size_t n = joined_ends_.size();
    uint64_t used = from[0];
    to[0] = used;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t b = from[i - 1] + 1;
        const uint64_t len = from[i] - b;
        std::memmove(row + used, row + b, len);
        used += len;
        to[i] = used;
    }
    ends_ = to;
    separator_ = 0;
}

}  // namespace meridel
