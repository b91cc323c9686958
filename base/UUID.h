// newUUIDString: a random (version 4) UUID as 36 characters of upper-case
// text, such as "0D7FE8D4-AD66-4575-AEC6-6B069BFE7DCE". Used for multipart
// boundaries and for the pair keys a host gives its children.
#pragma once

#include <string>

namespace base {

std::string newUUIDString();

}  // namespace base
