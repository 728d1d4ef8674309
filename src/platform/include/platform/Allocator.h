#pragma once

namespace platform {

/// Sets up the C library's allocator for a long-running service with many threads. Call it
/// first in main, before any thread exists: some settings only hold for heaps made after them.
///
/// With glibc, each thread that allocates while another holds the main heap gets a heap
/// (arena) of its own, up to eight per core, and memory freed into an arena stays with it:
/// gRPC's many short-lived threads then keep the resident size climbing under a long load. Two
/// arenas keep it level at the same speed. Elsewhere this does nothing.
void SetUpAllocator();

}  // namespace platform
