// ovra: the console service beside the tuning GUI.
#include "Startup.h"
#include "platform/Allocator.h"

int main() {
    platform::SetUpAllocator();  // before anything else runs, above all before any thread
    return cmd::amp::Run({});
}
