#pragma once

#include <cstddef>
#include <functional>

namespace platform {

/// The stack size of every thread of the service's programs, on every system: the size the
/// service has always run with on Linux (the usual 8 MiB limit), which on both systems costs
/// address space only, as pages are committed when first touched. The build reads the number
/// from this line for the Windows linker (cmake/ThreadStack.cmake).
inline constexpr std::size_t kThreadStackSize = 8 * 1024 * 1024;

/// Makes every thread started afterwards without a size of its own (std::thread, and the
/// threads of gRPC, Paho and Asio) get a stack of kThreadStackSize bytes, whatever the user's
/// stack limit. Call it first in main, before any thread exists.
///
/// On Linux it sets the C library's default thread attributes. On Windows the size is the
/// executable's stack reserve, which threads started without a size get and which the linker
/// writes (ovra_thread_stack in CMake); here it only checks that the program was linked so.
void SetUpThreadStacks();

/// The size of the calling thread's stack (on Windows its reserve).
std::size_t CurrentThreadStackSize();

/// Runs `fn` on a new thread with a stack of `bytes` and waits until it ends; false when no
/// such thread could be started. For tests of how much stack a deep input takes.
bool RunOnStack(std::size_t bytes, const std::function<void()>& fn);

}  // namespace platform
