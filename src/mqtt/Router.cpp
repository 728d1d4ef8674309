#include "Router.h"

#include <algorithm>
#include <cassert>
#include <functional>

namespace mqtt {
namespace {

/// Calls `fn` with each level of a topic name or filter; "a//b/" has four: "a", "", "b", "".
template <class Fn>
void forEachLevel(std::string_view text, Fn&& fn) {
    for (;;) {
        const auto slash = text.find('/');
        if (slash == std::string_view::npos) {
            fn(text);
            return;
        }
        fn(text.substr(0, slash));
        text.remove_prefix(slash + 1);
    }
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

/// One level of the tree. The wildcards have their own branches: a topic level never holds
/// '+' or '#', so they are never looked up by name.
struct Router::Node {
    Node* parent = nullptr;
    std::string name;  // the key in the parent's children; empty for the root and wildcards
    std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> children;
    std::unique_ptr<Node> plus;                              // '+' at this level
    std::unique_ptr<Node> hash;                              // '#' at this level
    std::unordered_map<Session*, std::uint8_t> subscribers;  // filters that end here

    bool Empty() const { return subscribers.empty() && children.empty() && !plus && !hash; }
};

Router::Router() : root_(std::make_unique<Node>()) {}

Router::~Router() = default;

void Router::Subscribe(Session* session, const std::string& filter, std::uint8_t qos) {
    Node* node = root_.get();
    forEachLevel(filter, [&](std::string_view level) {
        std::unique_ptr<Node>* slot = nullptr;
        if (level == "+") {
            slot = &node->plus;
        } else if (level == "#") {
            slot = &node->hash;
        } else {
            auto it = node->children.find(level);
            if (it == node->children.end()) {
                it = node->children.emplace(std::string(level), nullptr).first;
            }
            slot = &it->second;
        }
        if (!*slot) {
            *slot = std::make_unique<Node>();
            (*slot)->parent = node;
            if (level != "+" && level != "#") (*slot)->name = std::string(level);
        }
        node = slot->get();
    });
    node->subscribers[session] = qos;
    if (bySession_[session].insert_or_assign(filter, qos).second) ++count_;
}

void Router::Unsubscribe(Session* session, const std::string& filter) {
    auto it = bySession_.find(session);
    if (it == bySession_.end() || it->second.erase(filter) == 0) return;
    if (it->second.empty()) bySession_.erase(it);
    erase(session, filter);
}

void Router::RemoveAll(Session* session) {
    auto it = bySession_.find(session);
    if (it == bySession_.end()) return;
    const auto filters = std::move(it->second);
    bySession_.erase(it);
    for (const auto& [filter, qos] : filters) erase(session, filter);
}

void Router::Clear() {
    root_ = std::make_unique<Node>();
    bySession_.clear();
    count_ = 0;
}

void Router::erase(Session* session, const std::string& filter) {
    Node* node = root_.get();
    forEachLevel(filter, [&](std::string_view level) {
        if (!node) return;
        if (level == "+") {
            node = node->plus.get();
        } else if (level == "#") {
            node = node->hash.get();
        } else {
            const auto it = node->children.find(level);
            node = it == node->children.end() ? nullptr : it->second.get();
        }
    });
    assert(node && "a filter of bySession_ is in the tree");
    if (!node) return;
    node->subscribers.erase(session);
    --count_;
    // Drops the branches that nothing holds any more, so that the tree does not keep every
    // topic ever subscribed to.
    while (node != root_.get() && node->Empty()) {
        Node* parent = node->parent;
        if (parent->plus.get() == node) {
            parent->plus.reset();
        } else if (parent->hash.get() == node) {
            parent->hash.reset();
        } else {
            const std::string name = node->name;  // the erase destroys the node
            parent->children.erase(name);
        }
        node = parent;
    }
}

void Router::Route(std::string_view topic, std::vector<Match>& out) {
    out.clear();
    levels_.clear();
    forEachLevel(topic, [&](std::string_view level) { levels_.push_back(level); });
    collect(*root_, 0, !topic.empty() && topic.front() == '$', out);
    if (out.size() < 2) return;
    // One delivery per session, at the highest QoS of its matching filters.
    std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
        return std::less<Session*>{}(a.session, b.session);
    });
    std::size_t kept = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].session == out[kept].session) {
            out[kept].qos = std::max(out[kept].qos, out[i].qos);
        } else {
            out[++kept] = out[i];
        }
    }
    out.resize(kept + 1);
}

void Router::collect(const Node& node, std::size_t level, bool dollar,
                     std::vector<Match>& out) const {
    // A wildcard in the first level does not match a topic name starting with '$'.
    const bool wildcards = level != 0 || !dollar;
    // '#' matches this level's parent and any number of levels below it.
    if (node.hash && wildcards) {
        for (const auto& [s, qos] : node.hash->subscribers) out.push_back({s, qos});
    }
    if (level == levels_.size()) {
        for (const auto& [s, qos] : node.subscribers) out.push_back({s, qos});
        return;
    }
    if (const auto it = node.children.find(levels_[level]); it != node.children.end()) {
        collect(*it->second, level + 1, dollar, out);
    }
    if (node.plus && wildcards) collect(*node.plus, level + 1, dollar, out);
}

}  // namespace mqtt
