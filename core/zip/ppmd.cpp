#include "zip/ppmd.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

#include "zip/archive.h"

namespace meridel::zip {

namespace {

// The few entry points of libarchive's read API in use, declared here since
// its headers need not be installed.
struct archive;
struct archive_entry;
using read_callback = ssize_t (*)(archive*, void*, const void**);
constexpr int kArchiveOk = 0;
constexpr int kArchiveEof = 1;
constexpr int kArchiveWarn = -20;
constexpr int kArchiveFatal = -30;

struct Libarchive {
    archive* (*read_new)() = nullptr;
    int (*support_format_zip_streamable)(archive*) = nullptr;
    int (*set_options)(archive*, const char*) = nullptr;
    int (*open)(archive*, void*, void*, read_callback, void*) = nullptr;
    int (*next_header)(archive*, archive_entry**) = nullptr;
    int (*read_data_block)(archive*, const void**, size_t*, int64_t*) = nullptr;
    const char* (*error_string)(archive*) = nullptr;
    int (*free)(archive*) = nullptr;
    std::optional<std::string> missing;  // why it could not be loaded
};

Libarchive load() {
    Libarchive api;
    const char* named = std::getenv("MERIDEL_LIBARCHIVE");
    const char* file = named && *named ? named : "libarchive.so.13";
    // Never closed: decoders on any thread may hold its functions.
    void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        api.missing = std::string("reading PPMd needs libarchive, which could not be loaded: ") + (why ? why : file);
        return api;
    }
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn && !api.missing)
            api.missing = std::string("reading PPMd needs libarchive, but ") + file + " lacks " + name;
    };
    bind(api.read_new, "archive_read_new");
    bind(api.support_format_zip_streamable, "archive_read_support_format_zip_streamable");
    bind(api.set_options, "archive_read_set_options");
    bind(api.open, "archive_read_open");
    bind(api.next_header, "archive_read_next_header");
    bind(api.read_data_block, "archive_read_data_block");
    bind(api.error_string, "archive_error_string");
    bind(api.free, "archive_read_free");
    return api;
}

const Libarchive& libarchive() {
    static const Libarchive api = load();
    return api;
}

void put16(std::string& s, uint64_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint64_t v) {
    put16(s, v);
    put16(s, v >> 16);
}

// A local header carrying the directory's word on the member: libarchive
// reads the member as if it were the first of an archive of its own.
std::string local_header(const Entry& e) {
    const bool zip64 = e.compressed_size >= 0xffffffff || e.uncompressed_size >= 0xffffffff;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 63);
    put16(h, 0);
    put16(h, 98);
    put32(h, 0);
    put32(h, e.crc32);
    put32(h, zip64 ? 0xffffffff : e.compressed_size);
    put32(h, zip64 ? 0xffffffff : e.uncompressed_size);
    put16(h, 1);
    put16(h, zip64 ? 20 : 0);
    h += 'm';
    if (zip64) {
        put16(h, 1);
        put16(h, 16);
        put32(h, e.uncompressed_size);
        put32(h, e.uncompressed_size >> 32);
        put32(h, e.compressed_size);
        put32(h, e.compressed_size >> 32);
    }
    return h;
}

class PpmdReader final : public Decoder {
public:
    PpmdReader(const Entry& e, uint64_t memory) : header_(local_header(e)), memory_(memory) {}
    ~PpmdReader() override {
        if (archive_) libarchive().free(archive_);
    }

    Step run(Source& in, uint8_t* out, size_t n) override {
        Step s;
        in_ = &in;
        if (!failed_ && !archive_) failed_ = start();
        while (!failed_ && s.produced < n) {
            if (left_ > 0) {
                const size_t k = std::min(left_, n - s.produced);
                std::memcpy(out + s.produced, block_, k);
                block_ += k;
                left_ -= k;
                s.produced += k;
                continue;
            }
            if (last_) {
                s.ended = true;
                break;
            }
            // libarchive's own blocks, handed on in pieces: it decodes one block ahead at most.
            const void* block = nullptr;
            size_t size = 0;
            int64_t offset = 0;
            const int rc = libarchive().read_data_block(archive_, &block, &size, &offset);
            if (rc == kArchiveEof) {
                last_ = true;
            } else if (rc == kArchiveOk || rc == kArchiveWarn) {
                // A warning comes with the last block, when libarchive finds the sizes unlike the
                // directory's. They may lie here as with any method; the checksum tells.
                last_ = rc == kArchiveWarn;
                block_ = static_cast<const uint8_t*>(block);
                left_ = block ? size : 0;
            } else {
                failed_ = failure();
            }
        }
        s.error = failed_;
        return s;
    }

private:
    std::optional<std::string> start() {
        const Libarchive& api = libarchive();
        if (api.missing) return api.missing;
        // The model's memory is known from the first two bytes, before libarchive allocates it.
        std::span<const uint8_t> chunk;
        if (auto error = in_->next(chunk)) return error;
        if (chunk.size() < 2) return std::string("truncated PPMd stream");
        const uint64_t model = ppmd_model_bytes(chunk[0], chunk[1]);
        if (model > memory_) return ppmd_model_refusal(model, memory_);

        archive_ = api.read_new();
        if (!archive_) return std::string("out of memory in PPMd decoder");
        api.support_format_zip_streamable(archive_);
        // Our own checksum is the one that counts; a failed option only means libarchive checks too.
        api.set_options(archive_, "zip:ignorecrc32");
        if (api.open(archive_, this, nullptr, &PpmdReader::feed, nullptr) != kArchiveOk) return failure();
        archive_entry* entry = nullptr;
        const int rc = api.next_header(archive_, &entry);
        if (rc != kArchiveOk && rc != kArchiveWarn) return failure();
        return std::nullopt;
    }

    // libarchive's input: the made-up header, then the member's bytes as the source gives them.
    static ssize_t feed(archive*, void* self, const void** buffer) {
        auto* r = static_cast<PpmdReader*>(self);
        if (!r->header_sent_) {
            r->header_sent_ = true;
            *buffer = r->header_.data();
            return static_cast<ssize_t>(r->header_.size());
        }
        r->in_->consume(r->fed_);
        r->fed_ = 0;
        std::span<const uint8_t> chunk;
        if ((r->read_error_ = r->in_->next(chunk))) return kArchiveFatal;
        r->fed_ = chunk.size();
        *buffer = chunk.data();
        return static_cast<ssize_t>(chunk.size());
    }

    std::string failure() {
        if (read_error_) return *read_error_;
        const char* why = archive_ ? libarchive().error_string(archive_) : nullptr;
        const std::string text = why ? why : "invalid data";
        if (text.find("runcated") != std::string::npos) return "truncated PPMd stream";
        return "corrupt PPMd stream: " + text;
    }

    const std::string header_;
    const uint64_t memory_;
    archive* archive_ = nullptr;
    Source* in_ = nullptr;
    bool header_sent_ = false;
    size_t fed_ = 0;  // bytes of the source's chunk handed to libarchive
    const uint8_t* block_ = nullptr;  // what is left of libarchive's last block
    size_t left_ = 0;
    bool last_ = false;  // no block after this one
    std::optional<std::string> read_error_;
    std::optional<std::string> failed_;
};

}  // namespace

std::optional<std::string> ppmd_unavailable() { return libarchive().missing; }

uint64_t ppmd_model_bytes(uint8_t first, uint8_t second) {
    // Order in bits 0-3, the model's size in MiB less one in bits 4-11, the restore method above.
    const unsigned params = first | second << 8;
    return (uint64_t{(params >> 4 & 0xff)} + 1) << 20;
}

std::string ppmd_model_refusal(uint64_t model, uint64_t allowed) {
    return "PPMd model needs " + std::to_string(model) + " bytes of memory, over the " + std::to_string(allowed) +
           "-byte budget";
}

std::unique_ptr<Decoder> make_ppmd_reader(const Entry& e, uint64_t memory) {
    return std::make_unique<PpmdReader>(e, memory);
}

}  // namespace meridel::zip
