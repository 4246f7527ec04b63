/*
 * Decompresses one archive member a piece at a time and checks its CRC-32 once the decoder reports
 * the end. open() gets a decoder from the archive, finds where the member's data starts, and
 * builds a heap State that holds a bounded view and a Source reading through it. Without
 * read-ahead, read() calls State::decode directly. With it, a ReadAhead thread calls decode into a
 * ring of four 1 MiB pieces, and read() copies bytes out of the oldest filled piece. decode
 * records the first error and keeps returning it afterwards.
 */
#include "zip/member_stream.h"

#include <libdeflate.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "zip/codecs.h"

namespace meridel::zip {

namespace {
// The stream has no output cap to hold an LZMA dictionary to, and the
// declared size may lie: the dictionary is the member's own, up to the XZ
// decoder's memory limit. Its pages fill only as output comes.
constexpr uint64_t kMaxWindow = uint64_t{1} << 30;
}  // namespace

// Pieces decompressed ahead of the reader, oldest first.
class ReadAhead {
public:
    // `fill` decompresses into a piece as MemberStream::read does.
    explicit ReadAhead(std::function<std::variant<size_t, std::string>(char*, size_t)> fill) : fill_(std::move(fill)) {
        // Each piece is allocated once here and reused for the whole stream.
        for (Piece& p : ring_) p.bytes.reset(new char[kPieceBytes]);
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::variant<size_t, std::string> read(char* out, size_t n) {
        std::unique_lock lock(mutex_);
        // If full_ is 0 when the wait ends, the producer has stopped, so this is either the end or
        // an error.
        changed_.wait(lock, [&] { return full_ > 0 || over_; });
        if (full_ == 0) {
            if (error_) return *error_;
            return size_t{0};
        }
        Piece& p = ring_[head_];
        // The head piece stays counted in full_, so run() never writes it until it is released
        // below; the copy can therefore run without the lock.
        lock.unlock();
        const size_t k = std::min(n, p.size - p.taken);
        std::memcpy(out, p.bytes.get() + p.taken, k);
        p.taken += k;
        // A piece leaves the ring only when it is fully taken. For example, reads of 4096 bytes
        // empty a 1 MiB piece in 256 calls before head_ advances.
        if (p.taken == p.size) {
            lock.lock();
            head_ = (head_ + 1) % kPieces;
            --full_;
            lock.unlock();
            changed_.notify_all();
        }
        return k;
    }

private:
    static constexpr size_t kPieces = 4;
    static constexpr size_t kPieceBytes = size_t{1} << 20;
    struct Piece {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        size_t taken = 0;
    };

    void run() {
        size_t tail = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // Waits for a free slot, or for the destructor to ask the thread to stop.
                changed_.wait(lock, [&] { return full_ < kPieces || stopping_; });
                if (stopping_) return;
            }
            Piece& p = ring_[tail];
            // fill_ runs outside the lock, so the reader can keep draining other pieces while this
            // one decodes.
            auto got = fill_(p.bytes.get(), kPieceBytes);
            std::lock_guard lock(mutex_);
            if (auto* error = std::get_if<std::string>(&got)) {
                error_ = std::move(*error);
                over_ = true;
            } else if (std::get<size_t>(got) == 0) {
                over_ = true;
            } else {
                p.size = std::get<size_t>(got);
                p.taken = 0;
                tail = (tail + 1) % kPieces;
                ++full_;
            }
            changed_.notify_all();
            // The thread ends after the end or an error; the destructor still joins it.
            if (over_) return;
        }
    }

    std::function<std::variant<size_t, std::string>(char*, size_t)> fill_;
    Piece ring_[kPieces];
    size_t head_ = 0;
    size_t full_ = 0;  // pieces ready for the reader, from head_ on
    bool over_ = false;  // the decoder has ended or failed (error_)
    bool stopping_ = false;
    std::optional<std::string> error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

struct MemberStream::State {
    State(const Bounded& v, uint64_t start, uint64_t csize) : view(v), source(view, start, csize) {}
    Bounded view;
    Source source;  // reads through `view`, so State never moves
    std::unique_ptr<Decoder> decoder;
    uint32_t expected_crc = 0;
    uint32_t crc = 0;
    bool ended = false;
    std::optional<std::string> error;
    uint64_t handed = 0;  // bytes read() gave
    std::unique_ptr<ReadAhead> ahead;  // last: stopped before the rest goes

    std::variant<size_t, std::string> decode(char* out, size_t n);
};

MemberStream::MemberStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;
MemberStream::~MemberStream() = default;

std::variant<MemberStream, OpenFailure> MemberStream::open(Archive& archive, size_t index, uint64_t memory,
                                                          bool ahead) {
    auto decoder = archive.decoder(index, kMaxWindow, memory);
    if (auto* refused = std::get_if<OpenFailure>(&decoder)) return std::move(*refused);
    auto start = archive.data_start(index);
    if (auto* err = std::get_if<std::string>(&start)) return OpenFailure{*err};
    const Entry& e = archive.entry(index);
    auto s = std::make_unique<State>(archive.view(), std::get<uint64_t>(start), e.compressed_size);
    s->decoder = std::move(std::get<std::unique_ptr<Decoder>>(decoder));
    s->expected_crc = e.crc32;
    if (ahead) {
        State* state = s.get();
        try {
            // The lambda keeps a raw State pointer. This works because State lives behind a
            // unique_ptr and does not move when the MemberStream moves.
            s->ahead = std::make_unique<ReadAhead>([state](char* out, size_t n) { return state->decode(out, n); });
        } catch (const std::exception&) {
            // No thread to spare: the reader decodes for itself.
        }
    }
    return MemberStream(std::move(s));
}

uint64_t MemberStream::produced() const { return s_->handed; }

std::variant<size_t, std::string> MemberStream::read(char* out, size_t n) {
    if (n == 0) return size_t{0};
    // With read-ahead, decode runs only on the stream's thread, never on the caller's.
    auto got = s_->ahead ? s_->ahead->read(out, n) : s_->decode(out, n);
    if (auto* k = std::get_if<size_t>(&got)) s_->handed += *k;
    return got;
}

std::variant<size_t, std::string> MemberStream::State::decode(char* out, size_t n) {
    State& s = *this;
    if (s.error) return *s.error;
    // Once the member has ended, every later call returns 0 without touching the decoder.
    if (s.ended || n == 0) return size_t{0};
    Decoder::Step step = s.decoder->run(s.source, reinterpret_cast<uint8_t*>(out), n);
    // The CRC also takes in bytes produced in the same step as an error, because those bytes are
    // still handed out.
    s.crc = static_cast<uint32_t>(libdeflate_crc32(s.crc, out, step.produced));
    if (step.error) {
        s.error = std::move(step.error);
    } else if (step.ended) {
        s.ended = true;
        if (s.crc != s.expected_crc) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "checksum mismatch: expected 0x%08x, computed 0x%08x", s.expected_crc, s.crc);
            s.error = buf;
        }
    }
    // Bytes produced before a failure are returned first; the stored error then comes from the
    // check at the top on the next call.
    if (step.produced > 0 || !s.error) return step.produced;
    return *s.error;
}

}  // namespace meridel::zip
