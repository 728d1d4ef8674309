#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Session.h"

namespace mqtt {

/// The sessions by client identifier: created, resumed or replaced at CONNECT, kept or dropped
/// when their connection ends, and the bounds on the persistent sessions of absent clients:
/// how many are kept, how much each holds, and the bytes they hold together.
///
/// Used on the broker thread only.
class SessionStore {
public:
    struct Limits {
        std::size_t maxKept = 0;         // sessions of absent clients
        std::size_t maxQueued = 0;       // queued messages of one absent client
        std::size_t maxQueuedBytes = 0;  // bytes one session holds (MessageBytes)
        std::size_t maxAbsentBytes = 0;  // bytes the sessions of absent clients hold together
    };
    /// `onDiscard` hears of every session the store lets go of, before it goes.
    SessionStore(const Limits& limits, std::function<void(Session&)> onDiscard)
        : limits_(limits), onDiscard_(std::move(onDiscard)) {}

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

    /// Why a session of an absent client went.
    enum class Evicted { TooMany, TooLarge };
    struct Detached {
        std::size_t trimmed = 0;  // newest queued messages dropped to fit the bounds
        std::vector<std::pair<std::string, Evicted>> evicted;  // client identifiers
    };
    /// The connection of `session` ended: a clean session is discarded, a persistent one kept,
    /// its queue cut down to what an absent client may hold and to the room left in the bytes
    /// of all absent clients. Then the kept sessions whose clients left first go while there
    /// are too many or they hold too much together.
    Detached Detach(Session& session, Session::Clock::time_point now);

    enum class Queued { Yes, SessionFull, BudgetFull };
    /// Queues a QoS 1/2 message for a session whose client is away, if it fits its own bounds
    /// and the bytes of all absent clients.
    Queued EnqueueAbsent(Session& session, Message msg);

    /// An identifier of the form "auto-N" that no session uses.
    std::string UniqueClientId();

    std::size_t Size() const { return sessions_.size(); }
    /// Messages queued over all sessions.
    std::size_t QueuedMessages() const;
    /// Bytes held over all sessions.
    std::size_t HeldBytes() const;
    /// Bytes held by the sessions of absent clients.
    std::size_t AbsentBytes() const { return absentBytes_; }
    /// Drops every session (the broker stops); `onDiscard` is not called.
    void Clear() {
        sessions_.clear();
        absentBytes_ = 0;
    }

private:
    void discard(const std::string& clientId);
    Session* oldestAbsent(std::size_t& count) const;

    const Limits limits_;
    const std::function<void(Session&)> onDiscard_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::size_t absentBytes_ = 0;  // HeldBytes of the sessions marked Absent
    std::uint64_t autoIdCounter_ = 0;
};

}  // namespace mqtt
