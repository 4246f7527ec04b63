// Opening an already open file as an archive, on the end record the scan accepts.
#pragma once
#include <string>
#include <variant>

#include "zip/archive.h"
#include "zip/file.h"

namespace meridel::zip {

// The archive keeps a pointer to `file`, which must outlive it.
std::variant<Archive, std::string> open_archive(const File& file);

}  // namespace meridel::zip
