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
    std::unique_ptr<Node> plus;  // '+' at this level
    std::unique_ptr<Node> hash;  // '#' at this level
    struct Subscriber {
        std::uint8_t qos;
        Entry* entry;  // owned by bySession_
    };
    std::unordered_map<Session*, Subscriber> subscribers;  // filters that end here

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    bool Empty() const { return subscribers.empty() && children.empty() && !plus && !hash; }
    /// Moves the branches below this node into `out`.
    void TakeBranches(std::vector<std::unique_ptr<Node>>& out);
};

// A filter of n levels is a branch n nodes deep, and n reaches 65 536: the branches are taken
// apart one node at a time instead of by each node's members destroying the next level.
Router::Node::~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    TakeBranches(pending);
    while (!pending.empty()) {
        std::unique_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        node->TakeBranches(pending);
    }  // each node goes here, with nothing below it
}

void Router::Node::TakeBranches(std::vector<std::unique_ptr<Node>>& out) {
    for (auto& entry : children) out.push_back(std::move(entry.second));
    children.clear();
    if (plus) out.push_back(std::move(plus));
    if (hash) out.push_back(std::move(hash));
}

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
    auto& entry = bySession_[session];
    if (!entry) entry = std::make_unique<Entry>();
    node->subscribers.insert_or_assign(session, Node::Subscriber{qos, entry.get()});
    if (entry->filters.insert_or_assign(filter, qos).second) ++count_;
}

void Router::Unsubscribe(Session* session, const std::string& filter) {
    auto it = bySession_.find(session);
    if (it == bySession_.end() || it->second->filters.erase(filter) == 0) return;
    erase(session, filter);
    if (it->second->filters.empty()) bySession_.erase(it);
}

void Router::RemoveAll(Session* session) {
    auto it = bySession_.find(session);
    if (it == bySession_.end()) return;
    for (const auto& [filter, qos] : it->second->filters) erase(session, filter);
    bySession_.erase(it);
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
    ++routes_;
    levels_.clear();
    forEachLevel(topic, [&](std::string_view level) { levels_.push_back(level); });
    const bool dollar = !topic.empty() && topic.front() == '$';
    // The branches still to visit, kept here rather than in nested calls: a topic has up to
    // 65 536 levels, and a call per level would run a thread out of stack.
    pending_.clear();
    pending_.push_back({root_.get(), 0});
    while (!pending_.empty()) {
        const auto [node, level] = pending_.back();
        pending_.pop_back();
        // A wildcard in the first level does not match a topic name starting with '$'.
        const bool wildcards = level != 0 || !dollar;
        // '#' matches this level's parent and any number of levels below it.
        if (node->hash && wildcards) add(*node->hash, out);
        if (level == levels_.size()) {
            add(*node, out);
            continue;
        }
        if (node->plus && wildcards) pending_.push_back({node->plus.get(), level + 1});
        if (const auto it = node->children.find(levels_[level]); it != node->children.end()) {
            pending_.push_back({it->second.get(), level + 1});
        }
    }
}

void Router::add(const Node& node, std::vector<Match>& out) {
    for (const auto& [session, sub] : node.subscribers) {
        Entry& e = *sub.entry;
        if (e.routed == routes_) {
            // Another filter of the session matched already: one copy, at the highest QoS.
            out[e.slot].qos = std::max(out[e.slot].qos, sub.qos);
            continue;
        }
        e.routed = routes_;
        e.slot = out.size();
        out.push_back({session, sub.qos});
    }
}

}  // namespace mqtt
