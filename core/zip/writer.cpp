#include "zip/writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace meridel::zip {

namespace {
void put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xff)); s.push_back(char(v >> 8)); }
void put32(std::string& s, uint32_t v) { put16(s, uint16_t(v)); put16(s, uint16_t(v >> 16)); }
}  // namespace

DosTime dos_time_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return {};
    DosTime d;
    d.time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    d.date = uint16_t((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return d;
}

struct Writer::State {
    int fd = -1;
    uint64_t pos = 0;
    std::string central;
    uint64_t count = 0;
    bool open = false;
    std::string name;
    DosTime time;
    uint64_t header_at = 0;
    uint64_t usize = 0, csize = 0;
    uint32_t crc = 0;
    z_stream z{};
    std::string out;

    std::optional<std::string> emit(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n) {
            ssize_t w = ::pwrite(fd, c, n, off_t(pos));
            if (w < 0) {
                if (errno == EINTR) continue;
                return os_error_text(errno);
            }
            c += w; n -= size_t(w); pos += uint64_t(w);
        }
        return std::nullopt;
    }
    std::optional<std::string> deflate_some(const void* p, size_t n, int flush) {
        z.next_in = (Bytef*)p;
        z.avail_in = uInt(n);
        char buf[65536];
        do {
            z.next_out = (Bytef*)buf;
            z.avail_out = sizeof buf;
            ::deflate(&z, flush);
            size_t have = sizeof buf - z.avail_out;
            csize += have;
            if (auto e = emit(buf, have)) return e;
        } while (z.avail_out == 0 || z.avail_in > 0);
        return std::nullopt;
    }
};

std::variant<Writer, std::string> Writer::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error_text(errno);
    auto* s = new State;
    s->fd = fd;
    return Writer(s);
}
Writer::Writer(Writer&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
Writer& Writer::operator=(Writer&& o) noexcept { std::swap(s_, o.s_); return *this; }
Writer::~Writer() {
    if (!s_) return;
    if (s_->open) deflateEnd(&s_->z);
    if (s_->fd >= 0) ::close(s_->fd);
    delete s_;
}

std::optional<std::string> Writer::begin_member(std::string_view name, DosTime time) {
    if (s_->open)
        if (auto e = end_member()) return e;
    s_->open = true;
    s_->name = name;
    s_->time = time;
    s_->header_at = s_->pos;
    s_->usize = s_->csize = 0;
    s_->crc = crc32(0, nullptr, 0);
    std::string h;
    put32(h, 0x04034b50); put16(h, 20); put16(h, 0x800); put16(h, 8); put16(h, time.time); put16(h, time.date);
    put32(h, 0); put32(h, 0); put32(h, 0); put16(h, uint16_t(name.size())); put16(h, 0);
    h += name;
    s_->z = z_stream{};
    deflateInit2(&s_->z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    return s_->emit(h.data(), h.size());
}

std::optional<std::string> Writer::write(const void* data, size_t n) {
    s_->usize += n;
    s_->crc = uint32_t(crc32(s_->crc, (const Bytef*)data, uInt(n)));
    return s_->deflate_some(data, n, Z_NO_FLUSH);
}

std::optional<std::string> Writer::end_member() {
    if (!s_->open) return std::nullopt;
    if (auto e = s_->deflate_some(nullptr, 0, Z_FINISH)) return e;
    deflateEnd(&s_->z);
    s_->open = false;
    std::string sizes;
    put32(sizes, s_->crc); put32(sizes, uint32_t(s_->csize)); put32(sizes, uint32_t(s_->usize));
    if (::pwrite(s_->fd, sizes.data(), 12, off_t(s_->header_at + 14)) != 12) return os_error_text(errno);
    std::string& c = s_->central;
    put32(c, 0x02014b50); put16(c, 0x031e); put16(c, 20); put16(c, 0x800); put16(c, 8);
    put16(c, s_->time.time); put16(c, s_->time.date); put32(c, s_->crc); put32(c, uint32_t(s_->csize));
    put32(c, uint32_t(s_->usize)); put16(c, uint16_t(s_->name.size())); put16(c, 0); put16(c, 0); put16(c, 0);
    put16(c, 0); put32(c, 0100644u << 16); put32(c, uint32_t(s_->header_at));
    c += s_->name;
    ++s_->count;
    return std::nullopt;
}

std::optional<std::string> Writer::copy_raw(Archive&, size_t) {
    return std::string("raw copy is not available yet");
}

std::optional<std::string> Writer::finish() {
    if (auto e = end_member()) return e;
    uint64_t at = s_->pos;
    std::string end = s_->central;
    put32(end, 0x06054b50); put16(end, 0); put16(end, 0); put16(end, uint16_t(s_->count));
    put16(end, uint16_t(s_->count)); put32(end, uint32_t(s_->central.size())); put32(end, uint32_t(at));
    put16(end, 0);
    if (auto e = s_->emit(end.data(), end.size())) return e;
    if (::close(s_->fd) != 0) { s_->fd = -1; return os_error_text(errno); }
    s_->fd = -1;
    return std::nullopt;
}

std::optional<std::string> Writer::restart() {
    if (auto e = end_member()) return e;
    if (::ftruncate(s_->fd, 0) != 0) return os_error_text(errno);
    s_->pos = 0;
    s_->central.clear();
    s_->count = 0;
    return std::nullopt;
}

}  // namespace meridel::zip
