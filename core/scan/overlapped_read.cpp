#include "scan/overlapped_read.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "common/workers.h"
#include "csv/delimiter_guard.h"
#include "zip/member_stream.h"

namespace meridel {

namespace {

// Below this, starting a second thread costs more than it saves.
constexpr uint64_t kOverlapFrom = uint64_t{16} << 20;

// What the inflating thread has made known to the parsing one.
class Progress {
public:
    struct Seen {
        uint64_t whole = 0;        // records before this are whole and will not change
        bool any_record = false;   // a record (not only blank lines) lies before `whole`
        bool done = false;         // nothing more will come
    };
    void publish(uint64_t whole, bool any_record, bool done) {
        {
            std::lock_guard lock(mutex_);
            seen_ = {whole, any_record, done};
        }
        changed_.notify_one();
    }
    // Waits until more than `whole` bytes are whole, or nothing more will come.
    Seen past(uint64_t whole) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return seen_.whole > whole || seen_.done; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Seen seen_;
};

std::optional<OverlappedRead> read_overlapped_or_throw(zip::Archive& archive, size_t index, const FileSpec& spec,
                                                       const Limits& limits, size_t piece) {
    auto opened = zip::MemberStream::open(archive, index, stream_memory(limits));
    if (!std::holds_alternative<zip::MemberStream>(opened)) return std::nullopt;
    zip::MemberStream& stream = std::get<zip::MemberStream>(opened);
    // One byte past the declared size tells a member that holds more.
    const uint64_t room = archive.entry(index).uncompressed_size + 1;
    Bytes text(static_cast<size_t>(room));
    char* data = text.data();

    csv::DelimiterGuard guard(delimiter_guard(limits.max_columns), UINT64_MAX);
    Progress progress;
    bool faithful = false;  // the member inflated whole, as declared, and checked out
    uint64_t produced = 0;
    auto inflate = [&] {
        // Whatever happens here, the parsing thread must learn that it is over.
        struct Done {
            Progress& progress;
            const csv::DelimiterGuard& guard;
            ~Done() { progress.publish(guard.whole(), guard.any_record(), true); }
        } done{progress, guard};
        for (;;) {
            if (produced == room) return;
            auto got = stream.read(data + produced, static_cast<size_t>(std::min<uint64_t>(piece, room - produced)));
            if (!std::holds_alternative<size_t>(got)) return;
            const size_t n = std::get<size_t>(got);
            produced += n;
            guard.scan(data, 0, produced, n == 0);
            if (n == 0) {
                faithful = true;
                return;
            }
            progress.publish(guard.whole(), guard.any_record(), false);
        }
    };

    OverlappedRead result;
    Notices& notices = result.notices;
    Table table;
    std::optional<ReadTable> parsed;
    // Ended only once the inflating is over too: ending a table shrinks its
    // text, the buffer the other thread may still be writing into.
    std::unique_ptr<TableReader> to_finish;
    // Read only once the inflating is over: the guard is then left alone.
    auto guard_failure = [&] { return delimiter_guard_failure(spec.name, guard.trip_line(), guard.guard()); };
    auto parse = [&] {
        // Up to the header: blank lines before it are let go as they come.
        uint64_t taken = 0;
        Progress::Seen seen = progress.past(0);
        while (!seen.any_record && !seen.done) {
            taken = seen.whole;
            seen = progress.past(taken);
        }
        if (!seen.any_record) {
            if (guard.trip() == csv::DelimiterGuard::Trip::None) {
                notices.push_back(Notice("empty_file", Severity::ERROR).with("filename", spec.name));
                parsed = ReadTable();
            } else {
                notices.push_back(guard_failure());
                parsed = ReadTable{std::nullopt, true};
            }
            return;
        }
        const size_t start = taken == 0 ? guard.bom() : 0;
        uint64_t window = taken;
        auto reader = TableReader::open_window(spec, data + window, static_cast<size_t>(seen.whole - window), start,
                                               limits, limits.max_rows, notices);
        taken = seen.whole;
        if (!reader.reader) {
            parsed = ReadTable{std::nullopt, reader.incomplete};
            return;
        }
        table.header = reader.reader->take_header();
        for (;;) {
            while (reader.reader->next(notices)) add_current_row(table, *reader.reader, window);
            if (reader.reader->tripped()) break;
            seen = progress.past(taken);
            if (seen.whole > taken) {
                window = taken;
                reader.reader->next_window(data + window, static_cast<size_t>(seen.whole - window));
                taken = seen.whole;
                continue;
            }
            // The guard stopped the read.
            if (guard.trip() != csv::DelimiterGuard::Trip::None)
                reader.reader->stop(notices, guard_failure());
            break;
        }
        to_finish = std::move(reader.reader);
    };
    // Tables' text is the member's buffer: adopted before the rows point into it.
    table.adopt_text(std::move(text));
    data = table.text_data();
    const std::function<void()> tasks[] = {inflate, parse};
    run_side_by_side(tasks);
    if (to_finish) parsed = finish_table(std::move(table), *to_finish, notices);
    if (!faithful || !parsed) return std::nullopt;
    result.read = std::move(*parsed);
    result.produced = produced;
    return result;
}

}  // namespace

bool worth_overlapping(const zip::Entry& entry) {
    return entry.method == 8 && !entry.encrypted() && entry.uncompressed_size >= kOverlapFrom &&
           entry.uncompressed_size / zip::kMaxDeflateRatio <= entry.compressed_size && worker_free();
}

std::optional<OverlappedRead> read_overlapped(zip::Archive& archive, size_t index, const FileSpec& spec,
                                              const Limits& limits, size_t piece) {
    try {
        return read_overlapped_or_throw(archive, index, spec, limits, piece);
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // the plain read reports it
    }
}

}  // namespace meridel
