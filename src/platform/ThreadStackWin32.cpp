#include <windows.h>

#include <cassert>

#include "platform/ThreadStack.h"

namespace platform {
namespace {

DWORD WINAPI runFunction(LPVOID fn) {
    (*static_cast<const std::function<void()>*>(fn))();
    return 0;
}

// The stack reserve in the executable's header: what CreateThread gives a thread started
// without a size of its own, or with a size that is only a commit size (as winpthreads, and so
// std::thread, and gRPC start theirs).
[[maybe_unused]] std::size_t imageStackReserve() {
    const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return static_cast<std::size_t>(nt->OptionalHeader.SizeOfStackReserve);
}

}  // namespace

void SetUpThreadStacks() {
    assert(imageStackReserve() == kThreadStackSize && "linked with ovra_thread_stack");
}

std::size_t CurrentThreadStackSize() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

bool RunOnStack(std::size_t bytes, const std::function<void()>& fn) {
    // Without the flag the size would be a commit size only, and the thread would get the
    // executable's full reserve.
    HANDLE thread =
        CreateThread(nullptr, bytes, runFunction, const_cast<std::function<void()>*>(&fn),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace platform
