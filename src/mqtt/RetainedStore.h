#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Session.h"

namespace mqtt {

/// The last retained message per topic name, held in memory up to a bound on the topics and one
/// on their bytes (topic and payload, MessageBytes).
///
/// Used on the broker thread only.
class RetainedStore {
public:
    RetainedStore(std::size_t maxMessages, std::size_t maxBytes)
        : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

    enum class SetResult {
        Stored,    // kept, replacing any earlier one for the topic
        Cleared,   // an empty payload removed the one held for the topic (if any)
        TooMany,   // a new topic beyond the bound on messages: delivered, but not kept
        TooLarge,  // beyond the bound on bytes: delivered, but not kept (an earlier one stays)
    };
    /// Takes a message published with the retain flag.
    SetResult Set(const Message& msg);

    /// The first retained message after topic `after` (from the first topic if none) in topic
    /// order whose topic name matches the (valid) filter; `after` moves to the last topic
    /// looked at. None once no more match. A copy: the payload is shared.
    std::optional<Message> Next(std::string_view filter, std::optional<std::string>& after) const;

    /// Every retained message whose topic name matches the (valid) filter, in topic order.
    std::vector<Message> Match(std::string_view filter) const;

    std::size_t Size() const { return messages_.size(); }
    std::size_t HeldBytes() const { return bytes_; }

private:
    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    std::map<std::string, Message, std::less<>> messages_;
    std::size_t bytes_ = 0;  // MessageBytes over messages_
};

}  // namespace mqtt
