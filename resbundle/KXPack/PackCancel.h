// PackCancel: whether the pack core's job has been cancelled, for the parts
// of the core that poll the cancel flags and need nothing else of
// KXPackFiles (KXPackFiles.h holds the flags, and setIsCanncelled raises
// them).
#pragma once

namespace kxpack {

// True once the cancel flags are up (KXPackFiles::isCanncelled). Cheap
// enough to ask at every piece; may be called from any thread.
bool cancelled();

}  // namespace kxpack
