#pragma once

#include <string_view>

namespace mqtt {

/// A topic name that a PUBLISH or a will may carry: at least one character, no '+' or '#'.
bool IsValidTopicName(std::string_view name);

/// A topic filter of SUBSCRIBE: at least one character; '+' fills a whole level; '#' fills
/// a whole level and is the last one.
bool IsValidTopicFilter(std::string_view filter);

/// True if the topic name matches the (valid) filter. '+' matches exactly one level, '#' the
/// parent level and any number of levels below it. A filter starting with a wildcard does not
/// match a topic name starting with '$'.
bool TopicMatches(std::string_view filter, std::string_view name);

}  // namespace mqtt
