#pragma once

namespace platform {

/// Names the calling thread, so that the service's long-lived threads can be told apart in
/// debuggers, crash reports and the system's thread lists (and tests can see whether one is
/// still running). Linux keeps at most 15 characters of the name.
void NameThisThread(const char* name);

}  // namespace platform
