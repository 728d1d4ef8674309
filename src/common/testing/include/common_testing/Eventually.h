#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace common_testing {

/// Waits until `pred` holds, checking every `poll`, for at most `bound`; says what it waited
/// for when it did not come.
template <class Pred>
::testing::AssertionResult Eventually(
    Pred pred, std::chrono::milliseconds bound, const std::string& what,
    std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (pred()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(poll);
    }
    return ::testing::AssertionFailure() << "timed out waiting for " << what;
}

}  // namespace common_testing
