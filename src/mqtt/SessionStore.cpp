#include "SessionStore.h"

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
    opened.session->SetClean(cleanSession);
    return opened;
}

std::string SessionStore::Detach(Session& session, Session::Clock::time_point now) {
    session.SetConn(nullptr);
    if (session.Clean()) {
        const auto it = sessions_.find(session.ClientId());
        if (it != sessions_.end() && it->second.get() == &session) discard(session.ClientId());
        return {};
    }
    session.SetLeftAt(now);
    std::size_t kept = 0;
    Session* oldest = nullptr;
    for (const auto& [id, other] : sessions_) {
        if (other->Conn()) continue;
        ++kept;
        if (!oldest || other->LeftAt() < oldest->LeftAt()) oldest = other.get();
    }
    if (kept <= maxKept_ || !oldest) return {};
    std::string id = oldest->ClientId();
    discard(id);
    return id;
}

std::string SessionStore::UniqueClientId() {
    std::string id;
    do {
        id = "auto-" + std::to_string(++autoIdCounter_);
    } while (sessions_.count(id) != 0);
    return id;
}

std::size_t SessionStore::Queued() const {
    std::size_t n = 0;
    for (const auto& [id, s] : sessions_) n += s->Queued();
    return n;
}

void SessionStore::discard(const std::string& clientId) {
    const auto it = sessions_.find(clientId);
    if (it == sessions_.end()) return;
    const auto session = it->second;  // alive until the callback is done
    sessions_.erase(it);
    if (onDiscard_) onDiscard_(*session);
}

}  // namespace mqtt
