#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "common/Console.h"

namespace common {

/// Collects everything written through ConsolePrint while it lives (for tests); restores the
/// previous sink when it goes. Threads: the console may be written from any thread.
class ConsoleCapture {
public:
    ConsoleCapture() {
        prev_ = SetConsoleSink([this](std::string_view t) {
            std::lock_guard lk(mu_);
            text_ += t;
        });
    }
    ~ConsoleCapture() { SetConsoleSink(prev_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    /// What was written so far.
    std::string Text() {
        std::lock_guard lk(mu_);
        return text_;
    }
    /// What was written so far, forgetting it.
    std::string Take() {
        std::lock_guard lk(mu_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mu_;
    std::string text_;  // guarded by mu_
    ConsoleSink prev_;
};

}  // namespace common
