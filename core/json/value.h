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

// A member that may be absent (an optional record or a pointer to one),
// written by its own write() or as null.
template <class Maybe>
void write_or_null(Writer& w, const Maybe& maybe) {
    if (maybe) maybe->write(w);
    else w.null();
}

}  // namespace meridel::json
