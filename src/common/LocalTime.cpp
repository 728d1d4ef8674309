#include "common/LocalTime.h"

#include <cstdio>
#include <ctime>

namespace common {

std::string LocalDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    return text;
}

}  // namespace common
