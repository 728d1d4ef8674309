#include "common/Console.h"

#include <cstdio>
#include <mutex>

namespace common {

void ConsolePrint(std::string_view text) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace common
