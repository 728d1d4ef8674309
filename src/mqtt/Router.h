#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mqtt {

class Session;

/// The subscriptions of all sessions, kept as a tree of topic levels: a PUBLISH walks the
/// levels of its topic name and visits only the branches that can match it (the literal level,
/// '+' and '#'), so its cost grows with the matching subscriptions, not with all of them.
///
/// Used on the broker thread only.
class Router {
public:
    /// One delivery: the session and the highest QoS granted by its filters that match.
    struct Match {
        Session* session;
        std::uint8_t qos;
    };

    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    /// Adds or replaces the subscription of `session` to the (valid) filter.
    void Subscribe(Session* session, const std::string& filter, std::uint8_t qos);
    /// Removes it; unknown filters are ignored.
    void Unsubscribe(Session* session, const std::string& filter);
    /// Removes every subscription of `session` (the session is discarded).
    void RemoveAll(Session* session);

    /// The sessions whose filters match the (valid) topic name, each once, at the highest QoS
    /// of its matching filters. A filter starting with a wildcard does not match a topic name
    /// starting with '$'. `out` is cleared first; its order is unspecified. Takes time in
    /// proportion to the topic's levels and the matching filters.
    void Route(std::string_view topic, std::vector<Match>& out);

    /// Forgets every subscription (the broker stops).
    void Clear();

    /// Subscriptions over all sessions.
    std::size_t Count() const { return count_; }

private:
    struct Node;
    /// What the router keeps per session.
    struct Entry {
        std::map<std::string, std::uint8_t> filters;  // to remove them when the session goes
        std::uint64_t routed = 0;                     // the last Route that reached the session
        std::size_t slot = 0;                         // and where in its output
    };

    /// A branch that Route still has to visit, and the topic level it stands for.
    struct Step {
        const Node* node;
        std::size_t level;
    };

    void erase(Session* session, const std::string& filter);
    void add(const Node& node, std::vector<Match>& out);

    std::unique_ptr<Node> root_;
    std::unordered_map<Session*, std::unique_ptr<Entry>> bySession_;
    std::size_t count_ = 0;
    std::uint64_t routes_ = 0;              // counts Route calls
    std::vector<std::string_view> levels_;  // scratch for Route
    std::vector<Step> pending_;             // scratch for Route
};

}  // namespace mqtt
