// Deflate (level 6) of one stream at a time, cut into chunks that are
// compressed independently, on worker threads and on the caller when it gets
// ahead, and spliced back into a single raw Deflate stream. Memory is bounded
// by a fixed ring of chunks in flight.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace meridel::zip {

// One compressed piece of the stream, handed over in stream order on the caller's thread.
struct Piece {
    const uint8_t* data;
    size_t size;
    bool whole;         // this piece is the entire stream: crc32 and input then describe all of it
    uint32_t crc32;     // of the piece's input
    uint64_t input;     // uncompressed bytes behind the piece
};

class PieceSink {
public:
    virtual std::optional<std::string> put(const Piece& piece) = 0;

protected:
    ~PieceSink() = default;
};

struct DeflateTotals {
    uint32_t crc32 = 0;
    uint64_t input = 0;
    uint64_t output = 0;
};

class ParallelDeflate {
public:
    // `workers` threads beside the caller (0: the caller does all the work);
    // they start when a stream first outgrows one chunk.
    ParallelDeflate(size_t chunk_bytes, unsigned workers);
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;
    ~ParallelDeflate();

    // Starts a stream; one still in progress is dropped.
    void begin();
    // Feeds stream bytes. Pieces that are ready go to `sink`; an error text
    // from the sink (or an allocation failure) ends the stream.
    std::optional<std::string> write(const uint8_t* data, size_t n, PieceSink& sink);
    // Ends the stream: every remaining piece goes to `sink`, the last one final.
    std::variant<DeflateTotals, std::string> finish(PieceSink& sink);
    // Drops any stream in progress and joins the workers.
    void stop();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace meridel::zip
