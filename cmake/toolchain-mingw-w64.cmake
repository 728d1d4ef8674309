# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, GCC 12):
#   cmake -S . -B build-win -G Ninja --toolchain cmake/toolchain-mingw-w64.cmake
# Builds the service's core (no gRPC, Paho or Qt); the executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OVRA_MINGW_TRIPLE}-windres)
# mingw-w64's own ar and ranlib take over 20 s each on one of our libraries (their symbol index
# of PE objects is slow); LLVM's archiver writes the same GNU archive in a fraction of a second.
find_program(OVRA_LLVM_AR NAMES llvm-ar llvm-ar-14)
find_program(OVRA_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14)
if(OVRA_LLVM_AR AND OVRA_LLVM_RANLIB)
    set(CMAKE_AR ${OVRA_LLVM_AR})
    set(CMAKE_RANLIB ${OVRA_LLVM_RANLIB})
endif()

# Libraries and headers come from the target's sysroot only, never from the Linux side; the
# header-only libraries of the Linux side are brought in one by one (cmake/windows/Cross.cmake).
# Appended to, so that a build can add the prefix of its cross-built dependencies.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${OVRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine (ctest and add_test use this).
find_program(OVRA_WINE wine)
if(OVRA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRA_WINE})
endif()

# The GCC runtime is linked in, so the executables need no DLLs beside them under Wine or on a
# user's PC; winpthreads comes in statically with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 is the oldest system the service supports. mingw-w64's C library offers the
# reentrant time conversions (localtime_r, gmtime_r, over localtime_s) when asked for them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# GCC 12's standard library waits on atomics without a futex here, through a condition
# variable that its notifier signals without taking the lock, so a wake-up can be lost. The
# stop-token machinery waits on such a semaphore when a waiter on a condition variable leaves
# while request_stop() is still running its callback, and that thread then sleeps forever
# (seen as threads that never join under Wine). This makes std::binary_semaphore, and so every
# stop_callback, use the C library's semaphores instead.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

set(OVRA_CROSS_WINDOWS ON)
