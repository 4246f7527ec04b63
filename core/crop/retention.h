// Cutting every in-memory table down to what the kept trips, stops and
// services still need, so the cropped feed keeps its references intact.
#pragma once
#include <string>
#include <unordered_map>

#include "common/same_text.h"
#include "crop/request.h"
#include "crop/selection.h"

namespace meridel {

// What the kept stop times named, collected while they were written.
struct Served {
    TextSet stops;
    TextSet location_groups;         // named by kept rows
    TextSet source_location_groups;  // named by any row read
};

// Per definition file (areas, location groups, networks): the ids other tables name.
using DefinitionReferences = std::unordered_map<std::string, TextSet>;
DefinitionReferences named_definitions(const Tables& tables);
// Removes the definitions that were named before and are no longer.
void prune_definitions(Tables& tables, const DefinitionReferences& before, const DefinitionReferences& after);
// First-model fares: rules naming dropped routes or zones go; a fare left
// without its route, origin-destination or contains rules goes whole.
void retain_fares(Tables& tables, const TextSet& routes, const TextSet& zones, const TextSet& agencies);

void retain(Tables& tables, const TextSet& kept_trips, const Served& served, const CropRequest& request,
            const DefinitionReferences& before);

}  // namespace meridel
