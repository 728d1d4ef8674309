/*
 * Sends console text to a replaceable sink or, when none is set, to standard output, with one
 * mutex covering both writing and replacing.
 */
#include "common/Console.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace common {
namespace {

std::mutex& consoleMu() {
    static std::mutex mu;
    return mu;
}

ConsoleSink& sinkLocked() {
    static ConsoleSink sink;  // guarded by consoleMu()
    return sink;
}

}  // namespace

void ConsolePrint(std::string_view text) {
    std::lock_guard lk(consoleMu());
    if (auto& sink = sinkLocked()) {
        // Runs with the mutex held, so a sink must not call ConsolePrint or SetConsoleSink itself.
        sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ConsoleSink SetConsoleSink(ConsoleSink sink) {
    std::lock_guard lk(consoleMu());
    return std::exchange(sinkLocked(), std::move(sink));
}

}  // namespace common
