#include "platform/Allocator.h"

namespace platform {

// The Windows heap needs no setting up.
void SetUpAllocator() {}

}  // namespace platform
