#include "mqtt/Topic.h"

namespace mqtt {
namespace {

/// Splits off the next level: returns it and moves `rest` past the following '/'.
/// `more` tells whether a separator followed (an empty last level still counts as a level).
std::string_view nextLevel(std::string_view& rest, bool& more) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        const auto level = rest;
        rest = {};
        more = false;
        return level;
    }
    const auto level = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    more = true;
    return level;
}

}  // namespace

bool IsValidTopicName(std::string_view name) {
    return !name.empty() && name.find_first_of("+#") == std::string_view::npos;
}

bool IsValidTopicFilter(std::string_view filter) {
    if (filter.empty()) return false;
    std::string_view rest = filter;
    bool more = true;
    while (more) {
        const auto level = nextLevel(rest, more);
        if (level.find_first_of("+#") == std::string_view::npos) continue;
        if (level.size() != 1) return false;     // a wildcard shares its level with other text
        if (level == "#" && more) return false;  // '#' must be the last level
    }
    return true;
}

bool TopicMatches(std::string_view filter, std::string_view name) {
    if (!name.empty() && name.front() == '$' && !filter.empty() &&
        (filter.front() == '+' || filter.front() == '#')) {
        return false;
    }
    std::string_view f = filter;
    std::string_view n = name;
    bool fMore = true;
    bool nMore = true;
    while (fMore) {
        const auto fl = nextLevel(f, fMore);
        if (fl == "#") return true;  // this level, the parent or anything below
        if (!nMore) return false;    // the filter has more levels than the name
        const auto nl = nextLevel(n, nMore);
        if (fl != "+" && fl != nl) return false;
    }
    return !nMore;
}

}  // namespace mqtt
