#include "zip/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "zip/deflate_splice.h"

namespace meridel::zip {

namespace {

constexpr int kLevel = 6;

enum class Stage { kFree, kFilling, kQueued, kBusy, kDone };

struct Slot {
    std::unique_ptr<uint8_t[]> in, out;
    size_t in_size = 0;
    size_t out_size = 0;
    uint32_t crc = 0;
    bool final = false;
    Stage stage = Stage::kFree;
};

using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

Compressor new_compressor() { return Compressor(libdeflate_alloc_compressor(kLevel), libdeflate_free_compressor); }

// Compresses one chunk; a chunk that is not the stream's last is left open
// and byte-aligned so the next one can follow it directly.
void compress(Slot& s, libdeflate_compressor* c, size_t room) {
    s.crc = static_cast<uint32_t>(libdeflate_crc32(0, s.in.get(), s.in_size));
    size_t n = libdeflate_deflate_compress(c, s.in.get(), s.in_size, s.out.get(), room - kContinuationBytes);
    if (!s.final) {
        std::optional<FinalBlock> f;
        if (n) f = find_final_block(s.out.get(), n);
        n = f ? make_continuable(s.out.get(), n, *f) : write_stored_piece(s.in.get(), s.in_size, s.out.get(), false);
    } else if (n == 0) {
        n = write_stored_piece(s.in.get(), s.in_size, s.out.get(), true);
    }
    s.out_size = n;
}

}  // namespace

struct ParallelDeflate::State {
    size_t chunk;
    size_t room = 0;  // output buffer per chunk
    unsigned wanted_workers;
    bool tried_workers = false;
    std::vector<Slot> ring;
    Compressor own{nullptr, libdeflate_free_compressor};

    std::mutex m;
    std::condition_variable work;  // workers wait for queued chunks
    std::condition_variable done;  // the caller waits for a chunk in progress
    bool stopping = false;
    std::vector<std::thread> threads;

    // Chunks by sequence number: [head, tail) are in the ring, the last of them
    // being filled while `filling`; [taken, submitted) are queued.
    uint64_t head = 0, tail = 0, taken = 0, submitted = 0;
    bool filling = false;
    bool emitted = false;  // a piece of this stream has gone to the sink
    DeflateTotals totals;

    State(size_t chunk_bytes, unsigned workers)
        : chunk(std::max<size_t>(chunk_bytes, 1)), wanted_workers(workers), ring(workers + 3) {}

    Slot& at(uint64_t seq) { return ring[seq % ring.size()]; }

    std::optional<std::string> ready() {
        if (!own) {
            own = new_compressor();
            if (!own) return std::string("out of memory");
            room = std::max(libdeflate_deflate_compress_bound(own.get(), chunk) + kContinuationBytes, stored_piece_bound(chunk));
        }
        return std::nullopt;
    }

    void run(libdeflate_compressor* c) {
        std::unique_lock lk(m);
        for (;;) {
            work.wait(lk, [&] { return stopping || taken < submitted; });
            if (stopping) return;
            Slot& s = at(taken++);
            s.stage = Stage::kBusy;
            lk.unlock();
            compress(s, c, room);
            lk.lock();
            s.stage = Stage::kDone;
            done.notify_one();
        }
    }

    // Without workers (none wanted, or none could start) the caller does all the work.
    void start_workers() {
        tried_workers = true;
        while (threads.size() < wanted_workers) {
            Compressor c = new_compressor();
            if (!c) break;
            try {
                threads.emplace_back([this, c = std::move(c)]() mutable { run(c.get()); });
            } catch (const std::exception&) {
                break;
            }
        }
    }

    void stop() {
        {
            std::lock_guard lk(m);
            stopping = true;
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
        stopping = false;
        tried_workers = false;
        for (Slot& s : ring) s.stage = Stage::kFree;
        head = tail = taken = submitted = 0;
        filling = false;
    }

    std::optional<std::string> acquire() {
        Slot& s = at(tail);
        if (!s.in) {
            s.in.reset(new (std::nothrow) uint8_t[chunk]);
            s.out.reset(new (std::nothrow) uint8_t[room]);
            if (!s.in || !s.out) {
                s.in.reset();
                return std::string("out of memory");
            }
        }
        s.in_size = 0;
        s.stage = Stage::kFilling;
        ++tail;
        filling = true;
        return std::nullopt;
    }

    void submit(bool final) {
        Slot& f = at(tail - 1);
        f.final = final;
        {
            std::lock_guard lk(m);
            f.stage = Stage::kQueued;
            ++submitted;
            filling = false;
        }
        if (!tried_workers) start_workers();
        work.notify_one();
    }

    std::optional<std::string> emit(Slot& s, PieceSink& sink) {
        const Piece p{s.out.get(), s.out_size, s.final && !emitted, s.crc, s.in_size};
        if (auto err = sink.put(p)) return err;
        emitted = true;
        totals.crc32 = static_cast<uint32_t>(crc32_combine(totals.crc32, s.crc, static_cast<z_off_t>(s.in_size)));
        totals.input += s.in_size;
        totals.output += s.out_size;
        return std::nullopt;
    }

    // Hands finished chunks to the sink in order until at most `keep` remain in
    // the ring. With `wait`, the caller compresses queued chunks itself rather
    // than idle, and sleeps only while a worker holds the oldest one; without,
    // it stops at the first chunk not yet done.
    std::optional<std::string> drain(PieceSink& sink, uint64_t keep, bool wait) {
        std::unique_lock lk(m);
        while (tail - head > keep) {
            Slot& h = at(head);
            if (h.stage == Stage::kDone) {
                lk.unlock();
                auto err = emit(h, sink);
                lk.lock();
                if (err) return err;
                h.stage = Stage::kFree;
                ++head;
            } else if (!wait) {
                break;
            } else if (taken < submitted) {
                Slot& s = at(taken++);
                s.stage = Stage::kBusy;
                lk.unlock();
                compress(s, own.get(), room);
                lk.lock();
                s.stage = Stage::kDone;
            } else {
                done.wait(lk);
            }
        }
        return std::nullopt;
    }
};

ParallelDeflate::ParallelDeflate(size_t chunk_bytes, unsigned workers)
    : s_(std::make_unique<State>(chunk_bytes, workers)) {}

ParallelDeflate::~ParallelDeflate() { s_->stop(); }

void ParallelDeflate::begin() {
    if (s_->tail != s_->head || s_->filling) s_->stop();
    s_->emitted = false;
    s_->totals = {};
}

std::optional<std::string> ParallelDeflate::write(const uint8_t* data, size_t n, PieceSink& sink) {
    State& s = *s_;
    if (auto err = s.ready()) return err;
    while (n) {
        if (!s.filling || s.at(s.tail - 1).in_size == s.chunk) {
            // A full chunk is sent off only once more input shows it is not the last.
            if (s.filling) {
                s.submit(false);
                if (auto err = s.drain(sink, 0, false)) return err;
            }
            if (auto err = s.drain(sink, s.ring.size() - 1, true)) return err;
            if (auto err = s.acquire()) return err;
        }
        Slot& f = s.at(s.tail - 1);
        const size_t k = std::min(n, s.chunk - f.in_size);
        std::memcpy(f.in.get() + f.in_size, data, k);
        f.in_size += k;
        data += k;
        n -= k;
    }
    return std::nullopt;
}

std::variant<DeflateTotals, std::string> ParallelDeflate::finish(PieceSink& sink) {
    State& s = *s_;
    if (auto err = s.ready()) return *err;
    if (!s.filling) {  // an empty stream
        if (auto err = s.drain(sink, s.ring.size() - 1, true)) return *err;
        if (auto err = s.acquire()) return *err;
    }
    if (s.tail - s.head == 1) {
        // Nothing else in flight: no reason to involve a worker.
        Slot& f = s.at(s.tail - 1);
        f.final = true;
        {
            std::lock_guard lk(s.m);
            ++s.submitted;
            ++s.taken;
            f.stage = Stage::kBusy;
            s.filling = false;
        }
        compress(f, s.own.get(), s.room);
        std::lock_guard lk(s.m);
        f.stage = Stage::kDone;
    } else {
        s.submit(true);
    }
    if (auto err = s.drain(sink, 0, true)) return *err;
    return s.totals;
}

void ParallelDeflate::stop() { s_->stop(); }

}  // namespace meridel::zip
