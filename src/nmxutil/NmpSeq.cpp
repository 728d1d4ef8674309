#include "nmxutil/NmpSeq.h"

#include <mutex>
#include <random>

namespace nmxutil {

std::uint8_t NextNmpSeq() {
    static std::mutex mu;
    static bool seeded = false;    // guarded by mu
    static std::uint8_t next = 0;  // guarded by mu
    std::lock_guard lk(mu);
    if (!seeded) {
        std::random_device rd;
        next = static_cast<std::uint8_t>(rd() & 0xFFu);
        seeded = true;
    }
    return next++;
}

}  // namespace nmxutil
