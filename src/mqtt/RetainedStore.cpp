#include "RetainedStore.h"

#include "mqtt/Topic.h"

namespace mqtt {

RetainedStore::SetResult RetainedStore::Set(const Message& msg) {
    if (msg.payload->empty()) {
        messages_.erase(msg.topic);
        return SetResult::Cleared;
    }
    if (auto it = messages_.find(msg.topic); it != messages_.end()) {
        it->second = msg;
        return SetResult::Stored;
    }
    if (messages_.size() >= max_) return SetResult::NotKept;
    messages_.emplace(msg.topic, msg);
    return SetResult::Stored;
}

std::vector<Message> RetainedStore::Match(std::string_view filter) const {
    // Subscriptions are rare next to publications: a scan keeps the store a plain map.
    std::vector<Message> out;
    for (const auto& [topic, msg] : messages_) {
        if (TopicMatches(filter, topic)) out.push_back(msg);
    }
    return out;
}

}  // namespace mqtt
