#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Session.h"

namespace mqtt {

/// The sessions by client identifier: created, resumed or replaced at CONNECT, kept or dropped
/// when their connection ends, and a bound on the persistent sessions of absent clients.
///
/// Used on the broker thread only.
class SessionStore {
public:
    /// `onDiscard` hears of every session the store lets go of, before it goes.
    SessionStore(std::size_t maxKept, std::function<void(Session&)> onDiscard)
        : maxKept_(maxKept), onDiscard_(std::move(onDiscard)) {}

    /// The session of a client identifier, null if none.
    Session* Find(const std::string& clientId) const;

    struct Opened {
        std::shared_ptr<Session> session;
        bool present = false;  // an earlier persistent session was resumed
    };
    /// The session for a CONNECT whose earlier connection (if any) is already closed: with
    /// clean session a new one (an earlier session is discarded), without it the earlier
    /// persistent session or a new one.
    Opened Open(const std::string& clientId, bool cleanSession);

    /// The connection of `session` ended: a clean session is discarded, a persistent one kept.
    /// Returns the client identifier of a kept session that had to go to stay within the
    /// bound (the one whose client left first), empty if none.
    std::string Detach(Session& session, Session::Clock::time_point now);

    /// An identifier of the form "auto-N" that no session uses.
    std::string UniqueClientId();

    std::size_t Size() const { return sessions_.size(); }
    /// Messages queued over all sessions.
    std::size_t Queued() const;
    /// Drops every session (the broker stops); `onDiscard` is not called.
    void Clear() { sessions_.clear(); }

private:
    void discard(const std::string& clientId);

    const std::size_t maxKept_;
    const std::function<void(Session&)> onDiscard_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::uint64_t autoIdCounter_ = 0;
};

}  // namespace mqtt
