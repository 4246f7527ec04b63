// A report member that a checking phase computes and only the report writer
// reads: the phase keeps its own record type and knows how to write it.
#pragma once
#include "json/writer.h"

namespace meridel::json {

class Value {
public:
    virtual ~Value() = default;
    virtual void write(Writer& w) const = 0;
};

}  // namespace meridel::json
