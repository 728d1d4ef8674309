// ovra: the console service beside the tuning GUI.
#include "Startup.h"
#include "platform/Allocator.h"
#include "platform/ThreadStack.h"

int main() {
    platform::SetUpAllocator();  // before anything else runs, above all before any thread
    platform::SetUpThreadStacks();
    return cmd::amp::Run({});
}
