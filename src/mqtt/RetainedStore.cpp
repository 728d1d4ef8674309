#include "RetainedStore.h"

#include "mqtt/Topic.h"

namespace mqtt {

RetainedStore::SetResult RetainedStore::Set(const Message& msg) {
    const auto it = messages_.find(msg.topic);
    if (msg.payload->empty()) {
        if (it != messages_.end()) {
            bytes_ -= MessageBytes(it->second);
            messages_.erase(it);
        }
        return SetResult::Cleared;
    }
    const std::size_t held = it == messages_.end() ? 0 : MessageBytes(it->second);
    if (it == messages_.end() && messages_.size() >= maxMessages_) return SetResult::TooMany;
    if (bytes_ - held + MessageBytes(msg) > maxBytes_) return SetResult::TooLarge;
    bytes_ = bytes_ - held + MessageBytes(msg);
    if (it != messages_.end()) {
        it->second = msg;
    } else {
        messages_.emplace(msg.topic, msg);
    }
    return SetResult::Stored;
}

std::optional<Message> RetainedStore::Next(std::string_view filter,
                                           std::optional<std::string>& after) const {
    // Subscriptions are rare next to publications: a scan keeps the store a plain map. The
    // place is a topic name, not an iterator, so that the store may change between calls.
    auto it = after ? messages_.upper_bound(*after) : messages_.begin();
    for (; it != messages_.end(); ++it) {
        if (TopicMatches(filter, it->first)) {
            after = it->first;
            return it->second;
        }
    }
    if (!messages_.empty()) after = messages_.rbegin()->first;
    return std::nullopt;
}

std::vector<Message> RetainedStore::Match(std::string_view filter) const {
    std::vector<Message> out;
    std::optional<std::string> after;
    while (auto m = Next(filter, after)) out.push_back(std::move(*m));
    return out;
}

}  // namespace mqtt
