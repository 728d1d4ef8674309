#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Session.h"

namespace mqtt {

/// The last retained message per topic name, held in memory up to a bound on the topics.
///
/// Used on the broker thread only.
class RetainedStore {
public:
    explicit RetainedStore(std::size_t maxMessages) : max_(maxMessages) {}

    enum class SetResult {
        Stored,   // kept, replacing any earlier one for the topic
        Cleared,  // an empty payload removed the one held for the topic (if any)
        NotKept,  // a new topic beyond the bound: delivered, but not kept
    };
    /// Takes a message published with the retain flag.
    SetResult Set(const Message& msg);

    /// The retained messages whose topic names match the (valid) filter, in topic order (copies:
    /// the payloads are shared).
    std::vector<Message> Match(std::string_view filter) const;

    std::size_t Size() const { return messages_.size(); }
    std::size_t Max() const { return max_; }

private:
    const std::size_t max_;
    std::map<std::string, Message, std::less<>> messages_;
};

}  // namespace mqtt
