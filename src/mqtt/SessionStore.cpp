/*
 * Keeps sessions by client identifier and limits what those of absent clients hold. Open resumes
 * or replaces a session, Detach drops a clean one or marks a persistent one absent, and
 * EnqueueAbsent queues a message within the limits. absentBytes_ tracks HeldBytes over the
 * sessions marked absent, so the flag and the sum change together. Removals go through discard,
 * which settles that sum before it calls onDiscard_.
 */
#include "SessionStore.h"

#include <algorithm>

namespace mqtt {

Session* SessionStore::Find(const std::string& clientId) const {
    const auto it = sessions_.find(clientId);
    return it == sessions_.end() ? nullptr : it->second.get();
}

SessionStore::Opened SessionStore::Open(const std::string& clientId, bool cleanSession) {
    Opened opened;
    if (auto it = sessions_.find(clientId); it != sessions_.end()) {
        if (cleanSession) {
            discard(clientId);
        } else {
            opened.session = it->second;
            opened.present = true;
        }
    }
    if (!opened.session) {
        opened.session = std::make_shared<Session>(clientId, cleanSession);
        sessions_[clientId] = opened.session;
    }
    if (opened.session->Absent()) {
        // Taken out while HeldBytes still equals what was counted, before new deliveries and
        // acknowledgements change it.
        absentBytes_ -= opened.session->HeldBytes();
        opened.session->SetAbsent(false);
    }
    opened.session->SetClean(cleanSession);
    return opened;
}

SessionStore::Detached SessionStore::Detach(Session& session, Session::Clock::time_point now) {
    Detached out;
    session.SetConn(nullptr);
    // What remains of its subscriptions' retained messages was for the connection.
    session.RetainedToSend().clear();
    if (session.Clean()) {
        const auto it = sessions_.find(session.ClientId());
        // A clean Open may already have put a new session under this identifier; comparing
        // addresses keeps that one from being discarded.
        if (it != sessions_.end() && it->second.get() == &session) discard(session.ClientId());
        return out;
    }
    session.SetLeftAt(now);
    // This session is not yet part of absentBytes_. With a limit of 1000 and 700 held, room is
    // 300; with 1100 held, the min makes it 0 instead of letting the unsigned subtraction wrap.
    const std::size_t room =
        limits_.maxAbsentBytes - std::min(limits_.maxAbsentBytes, absentBytes_);
    out.trimmed = session.Trim(limits_.maxQueued, std::min(limits_.maxQueuedBytes, room));
    session.SetAbsent(true);
    absentBytes_ += session.HeldBytes();
    // Its window alone may still be over the room left: older sessions make way.
    for (;;) {
        std::size_t kept = 0;
        // The session just detached is counted too and can itself be evicted. Each discard leaves
        // one absent session fewer, so the loop ends.
        Session* oldest = oldestAbsent(kept);
        if (!oldest) break;
        Evicted why{};
        if (kept > limits_.maxKept) {
            why = Evicted::TooMany;
        } else if (absentBytes_ > limits_.maxAbsentBytes) {
            why = Evicted::TooLarge;
        } else {
            break;
        }
        out.evicted.emplace_back(oldest->ClientId(), why);
        discard(oldest->ClientId());
    }
    return out;
}

SessionStore::Queued SessionStore::EnqueueAbsent(Session& session, Message msg) {
    const auto bytes = MessageBytes(msg);
    if (session.Queued() >= limits_.maxQueued ||
        session.HeldBytes() + bytes > limits_.maxQueuedBytes) {
        return Queued::SessionFull;
    }
    // A full budget refuses the new message; no other session is evicted for it, unlike in Detach.
    if (absentBytes_ + bytes > limits_.maxAbsentBytes) return Queued::BudgetFull;
    session.Enqueue(std::move(msg));
    if (session.Absent()) absentBytes_ += bytes;
    return Queued::Yes;
}

Session* SessionStore::oldestAbsent(std::size_t& count) const {
    Session* oldest = nullptr;
    for (const auto& [id, other] : sessions_) {
        if (!other->Absent()) continue;
        ++count;
        if (!oldest || other->LeftAt() < oldest->LeftAt()) oldest = other.get();
    }
    return oldest;
}

std::string SessionStore::UniqueClientId() {
    std::string id;
    do {
        id = "auto-" + std::to_string(++autoIdCounter_);
    } while (sessions_.count(id) != 0);
    return id;
}

std::size_t SessionStore::QueuedMessages() const {
    std::size_t n = 0;
    for (const auto& [id, s] : sessions_) n += s->Queued();
    return n;
}

std::size_t SessionStore::HeldBytes() const {
    std::size_t n = 0;
    for (const auto& [id, s] : sessions_) n += s->HeldBytes();
    return n;
}

void SessionStore::discard(const std::string& clientId) {
    const auto it = sessions_.find(clientId);
    if (it == sessions_.end()) return;
    const auto session = it->second;  // alive until the callback is done
    if (session->Absent()) {
        absentBytes_ -= session->HeldBytes();
        session->SetAbsent(false);
    }
    // The entry goes first, so a lookup made from the callback no longer finds this session.
    sessions_.erase(it);
    if (onDiscard_) onDiscard_(*session);
}

}  // namespace mqtt
