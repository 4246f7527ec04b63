#include "zip/member_stream.h"

#include <libdeflate.h>

#include <cstdio>
#include <optional>

#include "zip/codecs.h"

namespace meridel::zip {

namespace {
// The stream has no output cap to hold an LZMA dictionary to, and the
// declared size may lie: the dictionary is the member's own, up to the XZ
// decoder's memory limit. Its pages fill only as output comes.
constexpr uint64_t kMaxLzmaWindow = uint64_t{1} << 30;
}  // namespace

struct MemberStream::State {
    State(const Bounded& v, uint64_t start, uint64_t csize) : view(v), source(view, start, csize) {}
    Bounded view;
    Source source;  // reads through `view`, so State never moves
    std::unique_ptr<Decoder> decoder;
    uint32_t expected_crc = 0;
    uint32_t crc = 0;
    uint64_t produced = 0;
    bool ended = false;
    std::optional<std::string> error;
};

MemberStream::MemberStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;
MemberStream::~MemberStream() = default;

std::variant<MemberStream, std::string> MemberStream::open(Archive& archive, size_t index) {
    if (auto err = archive.open_error(index)) return *err;
    auto start = archive.data_start(index);
    if (auto* err = std::get_if<std::string>(&start)) return *err;
    const Entry& e = archive.entry(index);
    auto s = std::make_unique<State>(archive.view(), std::get<uint64_t>(start), e.compressed_size);
    s->decoder = decoder_for(e.method, e.flags, e.uncompressed_size, kMaxLzmaWindow);
    if (!s->decoder) return "unsupported compression method " + std::to_string(e.method);
    s->expected_crc = e.crc32;
    return MemberStream(std::move(s));
}

uint64_t MemberStream::produced() const { return s_->produced; }

std::variant<size_t, std::string> MemberStream::read(char* out, size_t n) {
    State& s = *s_;
    if (s.error) return *s.error;
    if (s.ended || n == 0) return size_t{0};
    Decoder::Step step = s.decoder->run(s.source, reinterpret_cast<uint8_t*>(out), n);
    s.crc = static_cast<uint32_t>(libdeflate_crc32(s.crc, out, step.produced));
    s.produced += step.produced;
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
    if (step.produced > 0 || !s.error) return step.produced;
    return *s.error;
}

}  // namespace meridel::zip
