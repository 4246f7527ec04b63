// PPMd (ZIP method 98, variant I revision 1), read through libarchive. The
// library is loaded at run time, the first time a PPMd member is met, so the
// package does not carry it (nor libxml2 and ICU, which it pulls in).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zip/codecs.h"

namespace meridel::zip {

struct Entry;

// Nullopt when libarchive is loaded (tried once, on the first call);
// otherwise the reason PPMd cannot be read. MERIDEL_LIBARCHIVE names another
// library file to load.
std::optional<std::string> ppmd_unavailable();

// The memory a PPMd model asks for, from the first two bytes of its stream.
uint64_t ppmd_model_bytes(uint8_t first, uint8_t second);

// Refusal text for a model over `allowed` bytes.
std::string ppmd_model_refusal(uint64_t model, uint64_t allowed);

// A decoder for the PPMd member `e`, refusing a model over `memory` bytes.
// libarchive checks nothing of the output: the sizes and checksum stay the
// reader's to enforce.
std::unique_ptr<Decoder> make_ppmd_reader(const Entry& e, uint64_t memory);

}  // namespace meridel::zip
