/*
 * Writes a ZIP archive to one file, front to back. A member comes either from streamed bytes,
 * compressed by ParallelDeflate, or as a raw copy out of another archive. Pieces from
 * ParallelDeflate come back through Impl::put on the caller's thread. Output passes through a 256
 * KiB buffer, and a local header whose sizes were unknown when it was written is patched in place
 * once the member ends. Central directory records collect in memory and are written with the end
 * records by finish or restart. Starting a member, copying one or finishing first ends the open
 * member, and after any failure every call is refused.
 */
#include "zip/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "zip/file.h"
#include "zip/parallel_deflate.h"

namespace meridel::zip {

namespace {

// Record signatures, written little-endian like every other field.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kZip64Id = 0x0001;
// A member written in pieces gets its local header before its sizes are
// known; this field keeps the room a ZIP64 field would need should the member
// outgrow 32 bits. Readers step over extra fields they do not know.
constexpr uint16_t kReserveId = 0x4d52;
// Version needed: 20 for plain Deflate, 45 once any ZIP64 field is used.
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
// Host system 3 (Unix) in the high byte of version made by, which tells readers the external
// attributes' high half is a Unix mode.
constexpr uint16_t kMadeByUnix = 3 << 8;
// Mode 0100644, a regular file with rw-r--r-- permissions, in the high 16 bits of the external
// attributes.
constexpr uint32_t kRegularFile = 0100644u << 16;
// General purpose bit 11 marks the name as UTF-8.
constexpr uint16_t kUtf8Flag = 0x800;
// General purpose bit 3: the CRC and sizes follow the data in a descriptor.
constexpr uint16_t kDescriptorFlag = 0x8;
// Bytes gathered before a write; a single block of this size or more skips the buffer.
constexpr size_t kBufferBytes = size_t{256} << 10;
// Chunk size for raw copies.
constexpr size_t kCopyBytes = size_t{1} << 20;

// Little-endian writers that keep only the low bytes of v, so callers pass either a value that
// fits or the all-ones escape.
void put16(std::string& s, uint64_t v) {
    for (int i = 0; i < 2; ++i) s += static_cast<char>(v >> (8 * i));
}
void put32(std::string& s, uint64_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
}

// Any byte of 0x80 or above earns the UTF-8 flag; pure ASCII reads the same either way.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> write_all(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        // Each call is capped at 1 GiB. A short write advances and loops, EINTR retries, and a
        // zero-byte write is reported instead of being retried forever.
        const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (w == 0) return std::string("failed to write whole buffer");
        p += w;
        n -= static_cast<size_t>(w);
    }
    return std::nullopt;
}

// pwrite leaves the descriptor's own offset alone, so later write_all calls still append at the
// end.
std::optional<std::string> pwrite_all(int fd, const void* data, size_t n, uint64_t at) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        if (w == 0) return std::string("failed to write whole buffer");
        p += w;
        at += static_cast<uint64_t>(w);
        n -= static_cast<size_t>(w);
    }
    return std::nullopt;
}

// What the local header and the directory record say about one member.
struct Header {
    std::string_view name;  // bytes as written
    uint16_t made_by = 0;
    uint16_t needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint16_t internal = 0;
    uint32_t external = 0;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t offset = 0;
};

// kReserve and kZip64 both add a 20-byte extra field, so a header written with one can be
// overwritten in place with the other.
enum class LocalExtra { kNone, kReserve, kZip64 };

std::string local_header(const Header& h, LocalExtra extra) {
    const bool zip64 = extra == LocalExtra::kZip64;
    std::string s;
    // 30 fixed bytes, the name, and at most 20 bytes of extra field.
    s.reserve(30 + h.name.size() + 20);
    put32(s, kLocalSig);
    put16(s, h.needed);
    put16(s, h.flags);
    put16(s, h.method);
    put16(s, h.time);
    put16(s, h.date);
    put32(s, h.crc);
    // With ZIP64, the 32-bit slots hold 0xffffffff and readers take the sizes from the extra
    // field.
    put32(s, zip64 ? 0xffffffff : h.csize);
    put32(s, zip64 ? 0xffffffff : h.usize);
    put16(s, h.name.size());
    // 20 = 2 bytes of id + 2 of length + two 8-byte sizes.
    put16(s, extra == LocalExtra::kNone ? 0 : 20);
    s += h.name;
    if (extra != LocalExtra::kNone) {
        // The local ZIP64 field always carries both sizes.
        put16(s, zip64 ? kZip64Id : kReserveId);
        put16(s, 16);
        // A reserve field is 16 zero bytes until end_member patches it.
        put64(s, zip64 ? h.usize : 0);
        put64(s, zip64 ? h.csize : 0);
    }
    return s;
}

// The directory's ZIP64 field holds just the values too large for their own
// slots, in a fixed order.
void central_record(std::string& cd, const Header& h, uint64_t zip64_from) {
    // With zip64_from at 0xffffffff, a member of 5 GiB uncompressed and 3 GiB compressed at offset
    // 0 sets only u. Its extra field is 12 bytes: id, length 8 and usize. The compressed slot
    // keeps its real value.
    const bool u = h.usize >= zip64_from, c = h.csize >= zip64_from, o = h.offset >= zip64_from;
    std::string extra;
    if (u || c || o) {
        put16(extra, kZip64Id);
        put16(extra, 8 * (u + c + o));
        if (u) put64(extra, h.usize);
        if (c) put64(extra, h.csize);
        if (o) put64(extra, h.offset);
    }
    put32(cd, kCentralSig);
    put16(cd, h.made_by);
    put16(cd, h.needed);
    put16(cd, h.flags);
    put16(cd, h.method);
    put16(cd, h.time);
    put16(cd, h.date);
    put32(cd, h.crc);
    put32(cd, c ? 0xffffffff : h.csize);
    put32(cd, u ? 0xffffffff : h.usize);
    put16(cd, h.name.size());
    put16(cd, extra.size());
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, h.internal);
    put32(cd, h.external);
    put32(cd, o ? 0xffffffff : h.offset);
    cd += h.name;
    cd += extra;
}

}  // namespace

// Converts to MS-DOS time and date in UTC. A time gmtime_r cannot convert, or one outside the
// representable years, gives a default DosTime.
DosTime dos_time_at(int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return {};
    const int year = tm.tm_year + 1900;
    // The date keeps seven bits of year counted from 1980, so 1980 through 2107.
    if (year < 1980 || year > 2107) return {};
    const int sec = std::min(tm.tm_sec, 59);  // a leap second would not fit
    // Seconds are stored halved in five bits: 14:30:47 packs as 14<<11 | 30<<5 | 23 = 28672 + 960
    // + 23 = 29655. The month is stored 1-based, whereas tm_mon counts from 0.
    return {static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec / 2),
            static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

DosTime dos_time_now() { return dos_time_at(static_cast<int64_t>(std::time(nullptr))); }

// Holds the writer's state and is itself the sink ParallelDeflate hands pieces to, so compressed
// output goes straight into the archive buffer.
struct Writer::Impl final : PieceSink {
    enum class Phase { kOpen, kFailed, kFinished };

    // Owned; -1 once finish has closed it, otherwise closed by the destructor.
    int fd;
    WriterOptions options;
    ParallelDeflate deflate;
    Phase phase = Phase::kOpen;
    std::vector<uint8_t> buf;  // written bytes not yet handed to the file, which holds `flushed` bytes
    uint64_t flushed = 0;
    std::vector<uint8_t> copy_buf;
    // Central directory records so far, in member order.
    std::string cd;
    // Members written, for the end records.
    uint64_t count = 0;

    // The member being streamed.
    bool member_open = false;
    // Owns the bytes member.name views, so it is reassigned only after the previous member has
    // been ended and recorded.
    std::string member_name;
    Header member;
    bool header_written = false;
    LocalExtra member_extra = LocalExtra::kNone;

    Impl(int fd_, const WriterOptions& o) : fd(fd_), options(o), deflate(o.chunk_bytes, o.workers) {}
    ~Impl() {
        deflate.stop();
        if (fd >= 0) ::close(fd);
    }

    // The archive position of the next byte.
    uint64_t offset() const { return flushed + buf.size(); }
    // Sizes and offsets at or above the configured threshold are escaped to ZIP64.
    bool big(uint64_t v) const { return v >= options.zip64_from; }

    std::optional<std::string> flush() {
        if (buf.empty()) return std::nullopt;
        if (auto err = write_all(fd, buf.data(), buf.size())) return err;
        flushed += buf.size();
        buf.clear();
        return std::nullopt;
    }

    // Flushes first when the new bytes would overflow the buffer, so file order matches call
    // order. With 200 KiB buffered, a 100 KiB write flushes the 200 KiB and buffers the 100 KiB.
    std::optional<std::string> out(const void* data, size_t n) {
        if (buf.size() + n > kBufferBytes)
            if (auto err = flush()) return err;
        if (n >= kBufferBytes) {
            if (auto err = write_all(fd, data, n)) return err;
            flushed += n;
            return std::nullopt;
        }
        // Reserved once at full size, so appends do not reallocate.
        if (buf.capacity() < kBufferBytes) buf.reserve(kBufferBytes);
        auto* p = static_cast<const uint8_t*>(data);
        buf.insert(buf.end(), p, p + n);
        return std::nullopt;
    }
    std::optional<std::string> out(const std::string& s) { return out(s.data(), s.size()); }

    // Rewrites bytes written earlier, on disk or still buffered.
    std::optional<std::string> patch(uint64_t at, const std::string& bytes) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        size_t n = bytes.size();
        if (at < flushed) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, flushed - at));
            if (auto err = pwrite_all(fd, p, k, at)) return err;
            p += k;
            at += k;
            n -= k;
        }
        if (n) std::memcpy(buf.data() + (at - flushed), p, n);
        return std::nullopt;
    }

    // Version needed and made-by follow whether the member needs ZIP64 at all.
    void set_versions(Header& h) const {
        // A member of 5 GiB gets 45 needed and 0x032d made-by; a small member at a small offset
        // gets 20 and 0x0314.
        const uint16_t v = big(h.usize) || big(h.csize) || big(h.offset) ? kVersionZip64 : kVersionDeflate;
        h.needed = v;
        h.made_by = kMadeByUnix | v;
    }

    // Compressed pieces of the open member. A member that turns out to be one
    // piece gets its exact local header up front; a longer one gets room
    // reserved, filled in when it ends.
    std::optional<std::string> put(const Piece& p) override {
        if (!header_written) {
            // Only a whole piece carries the full CRC and sizes, so the header is exact and never
            // patched.
            if (p.whole) {
                member.crc = p.crc32;
                member.usize = p.input;
                member.csize = p.size;
                member_extra = big(member.usize) || big(member.csize) ? LocalExtra::kZip64 : LocalExtra::kNone;
            } else {
                // CRC and sizes are still 0 in this header; end_member fills them in.
                member_extra = LocalExtra::kReserve;
            }
            set_versions(member);
            if (auto err = out(local_header(member, member_extra))) return err;
            header_written = true;
        }
        return out(p.data, p.size);
    }

    std::optional<std::string> begin_member(std::string_view name, DosTime time) {
        // The name length field is 16 bits.
        if (name.size() > 0xffff) return "member name of " + std::to_string(name.size()) + " bytes is too long";
        if (auto err = end_member()) return err;
        member_name.assign(name);
        member = Header{};
        member.name = member_name;
        member.flags = is_ascii(name) ? 0 : kUtf8Flag;
        member.method = 8;
        member.time = time.time;
        member.date = time.date;
        member.external = kRegularFile;
        // Nothing is written between here and the first piece, so the local header lands exactly
        // at this offset.
        member.offset = offset();
        header_written = false;
        member_open = true;
        // Drops any stream left over from an earlier member.
        deflate.begin();
        return std::nullopt;
    }

    std::optional<std::string> write(const void* data, size_t n) {
        if (!member_open) return std::string("no member is open");
        return deflate.write(static_cast<const uint8_t*>(data), n, *this);
    }

    std::optional<std::string> end_member() {
        if (!member_open) return std::nullopt;
        // Cleared before finishing, so no later call tries to end this member a second time.
        member_open = false;
        // Emits every remaining piece through put. If no piece has gone out yet, this writes the
        // local header too.
        auto done = deflate.finish(*this);
        if (auto* err = std::get_if<std::string>(&done)) return *err;
        const DeflateTotals& t = std::get<DeflateTotals>(done);
        member.crc = t.crc32;
        member.usize = t.input;
        member.csize = t.output;
        set_versions(member);
        // Only a reserved header is rewritten. Either extra kind is 20 bytes, so the data after it
        // stays put. Under the threshold, the reserve field stays and the 32-bit slots take the
        // real sizes.
        if (member_extra == LocalExtra::kReserve) {
            const LocalExtra x = big(member.usize) || big(member.csize) ? LocalExtra::kZip64 : LocalExtra::kReserve;
            if (auto err = patch(member.offset, local_header(member, x))) return err;
        }
        central_record(cd, member, options.zip64_from);
        ++count;
        return std::nullopt;
    }

    std::optional<std::string> copy_raw(Archive& source, size_t index) {
        if (auto err = end_member()) return err;
        if (index >= source.size()) return "no member " + std::to_string(index) + " in the source archive";
        // Finds the data (and checks it lies inside the archive) before anything is written.
        char probe;
        auto located = source.read_raw_at(index, 0, &probe, 0);
        if (auto* err = std::get_if<std::string>(&located)) return *err;

        const Entry& e = source.entry(index);
        Header h;
        // Name bytes and flags, including any UTF-8 bit, are kept as the source has them.
        h.name = e.raw_name;
        h.made_by = e.version_made_by;
        h.flags = e.flags;
        h.method = e.method;
        h.time = e.dos_time;
        h.date = e.dos_date;
        h.internal = e.internal_attributes;
        h.external = e.external_attributes;
        h.crc = e.crc32;
        h.csize = e.compressed_size;
        h.usize = e.uncompressed_size;
        h.offset = offset();
        const bool zip64_sizes = big(h.usize) || big(h.csize);
        // Version needed rises to at least 45 only when ZIP64 is needed here; made-by is copied
        // unchanged.
        h.needed = zip64_sizes || big(h.offset) ? std::max(e.version_needed, kVersionZip64) : e.version_needed;
        // Sizes go into the local header, so a data descriptor is dropped, except
        // for a traditionally encrypted member: its password check byte is taken
        // from the time instead of the CRC when the flag is set.
        const bool described = (e.flags & kDescriptorFlag) && e.encrypted();
        if (!described) h.flags &= ~kDescriptorFlag;

        Header local = h;
        // With bit 3 set, the local header carries zero CRC and sizes, and the descriptor after
        // the data holds the real ones.
        if (described) local.crc = 0, local.csize = 0, local.usize = 0;
        if (auto err = out(local_header(local, zip64_sizes ? LocalExtra::kZip64 : LocalExtra::kNone))) return err;
        // Allocated on the first copy and reused after that.
        if (copy_buf.empty()) copy_buf.resize(kCopyBytes);
        // Copies up to 1 MiB per read, advancing by the count each read returns, until csize bytes
        // are out.
        for (uint64_t at = 0; at < h.csize;) {
            auto got = source.read_raw_at(index, at, copy_buf.data(), copy_buf.size());
            if (auto* err = std::get_if<std::string>(&got)) return *err;
            const uint64_t n = std::get<uint64_t>(got);
            if (auto err = out(copy_buf.data(), n)) return err;
            at += n;
        }
        if (described) {
            std::string d;
            put32(d, kDescriptorSig);
            put32(d, h.crc);
            // A descriptor's sizes take 8 bytes each when the member needs ZIP64 sizes.
            if (zip64_sizes) {
                put64(d, h.csize);
                put64(d, h.usize);
            } else {
                put32(d, h.csize);
                put32(d, h.usize);
            }
            if (auto err = out(d)) return err;
        }
        // The directory always gets the real CRC and sizes.
        central_record(cd, h, options.zip64_from);
        ++count;
        return std::nullopt;
    }

    std::optional<std::string> write_directory() {
        if (auto err = end_member()) return err;
        // The directory starts at the current position, right after the last member's data.
        const uint64_t cd_offset = offset(), cd_size = cd.size();
        if (auto err = out(cd)) return err;
        std::string end;
        // 0xffff is itself the escape value, so 65535 members already need the ZIP64 record.
        const bool many = count >= 0xffff;
        if (many || big(cd_offset) || big(cd_size)) {
            // The ZIP64 end record sits right after the directory, and the locator points back to
            // it.
            const uint64_t record = offset();
            put32(end, kEnd64Sig);
            // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the fields that follow.
            put64(end, 44);  // the record's size after this field
            put16(end, kMadeByUnix | kVersionZip64);
            put16(end, kVersionZip64);
            // This disk and the directory's disk, both 0.
            put32(end, 0);
            put32(end, 0);
            put64(end, count);
            put64(end, count);
            put64(end, cd_size);
            put64(end, cd_offset);
            put32(end, kLocatorSig);
            put32(end, 0);
            put64(end, record);
            // Total number of disks.
            put32(end, 1);
        }
        put32(end, kEndSig);
        put16(end, 0);
        put16(end, 0);
        // Escaped counts and positions send readers to the ZIP64 record.
        put16(end, many ? 0xffff : count);
        put16(end, many ? 0xffff : count);
        put32(end, big(cd_size) ? 0xffffffff : cd_size);
        put32(end, big(cd_offset) ? 0xffffffff : cd_offset);
        put16(end, 0);
        if (auto err = out(end)) return err;
        // The flush puts every byte in the file before finish closes it or restart truncates it.
        return flush();
    }

    std::optional<std::string> finish() {
        if (auto err = write_directory()) return err;
        // Workers are joined before the descriptor is closed.
        deflate.stop();
        const int rc = ::close(fd);
        // Set even when close fails, so the destructor never closes the descriptor a second time.
        fd = -1;
        // An EINTR from close counts as success.
        if (rc != 0 && errno != EINTR) return os_error_text(errno);
        phase = Phase::kFinished;
        return std::nullopt;
    }

    // Runs one public operation; a failure leaves the writer abandoned, its workers joined.
    template <class Op>
    std::optional<std::string> run(Op op) {
        if (phase == Phase::kFailed) return std::string("archive writer failed earlier");
        if (phase == Phase::kFinished) return std::string("archive is already finished");
        auto err = op();
        if (err) {
            // Failure is final; workers are joined at once.
            phase = Phase::kFailed;
            deflate.stop();
        }
        return err;
    }

    // Completes and flushes the current archive, then empties the file and resets the counters, so
    // the same writer builds a new archive from offset 0.
    std::optional<std::string> restart() {
        if (auto err = write_directory()) return err;
        deflate.stop();
        int rc;
        do {
            rc = ::ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return os_error_text(errno);
        // ftruncate leaves the descriptor's offset at the old end. Without the seek, the next
        // write would leave a hole of that length.
        if (::lseek(fd, 0, SEEK_SET) < 0) return os_error_text(errno);
        // buf is already empty after write_directory's flush.
        flushed = 0;
        cd.clear();
        count = 0;
        return std::nullopt;
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
// Impl's destructor joins the workers and closes the file without writing a directory, so a writer
// dropped before finish leaves no end records.
Writer::~Writer() = default;

std::variant<Writer, std::string> Writer::create(const std::string& path, const WriterOptions& options) {
    int fd;
    do {
        // O_TRUNC empties an existing file, the 0666 mode is reduced by the umask, and an
        // interrupted open is retried.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error_text(errno);
    return Writer(std::make_unique<Impl>(fd, options));
}

namespace {
// A moved-from writer has a null impl_, and every call on it returns this text.
std::string closed() { return "archive writer is closed"; }
}  // namespace

std::optional<std::string> Writer::begin_member(std::string_view name, DosTime time) {
    if (!impl_) return closed();
    // Each public call goes through run, which refuses once the writer has failed or finished.
    return impl_->run([&] { return impl_->begin_member(name, time); });
}

std::optional<std::string> Writer::write(const void* data, size_t n) {
    if (!impl_) return closed();
    return impl_->run([&] { return impl_->write(data, n); });
}

std::optional<std::string> Writer::end_member() {
    if (!impl_) return closed();
    return impl_->run([&] { return impl_->end_member(); });
}

std::optional<std::string> Writer::copy_raw(Archive& source, size_t index) {
    if (!impl_) return closed();
    return impl_->run([&] { return impl_->copy_raw(source, index); });
}

std::optional<std::string> Writer::finish() {
    if (!impl_) return closed();
    return impl_->run([&] { return impl_->finish(); });
}

std::optional<std::string> Writer::restart() {
    if (!impl_) return closed();
    return impl_->run([&] { return impl_->restart(); });
}

}  // namespace meridel::zip
