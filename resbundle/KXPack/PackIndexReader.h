// PackIndexReader: reads an index document in the form the pack writer
// prints it, straight from the text, without building the XML library's
// document tree (which costs more than all the rest of reading a pack of
// many small files).
//
// It accepts only a narrow form: the writer's declaration first, every
// attribute present, in the writer's order, with plain decimal values that
// fit their type, each sub-path as one non-empty CDATA section, and only
// spaces, tabs and line feeds between the tags. For such a text it gives
// exactly the groups and records the XML library's reading gives
// (KXPackFiles::buildPackHeaderDetail); any other text, well formed or
// not, it leaves to that reading. The fuzz target fuzz_pack_index holds
// the two to the same result.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "resbundle/KXPack/KXPackGroup.h"

namespace packindex {

using Groups = std::vector<std::unique_ptr<KXPackGroup>>;

// The groups of text, each marked as read from the index, when text has
// the printed form; false (and *groups untouched) when it has not. Stops
// early, with true, when a cancel comes (the caller checks the flag).
bool readPrinted(std::string_view text, Groups* groups);

}  // namespace packindex
