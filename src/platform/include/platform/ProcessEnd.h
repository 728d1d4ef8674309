#pragma once

namespace platform {

/// Ends the process at once with `status`: no exit handlers, no destructors, every thread
/// stopped where it is. The standard streams are flushed first.
[[noreturn]] void EndProcessNow(int status);

}  // namespace platform
