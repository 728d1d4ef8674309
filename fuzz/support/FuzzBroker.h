#pragma once
// The one broker that a broker fuzzer talks to over loopback: small bounds, so that a few
// packets reach every limit, and short time-outs, so that idle or stalled clients are closed
// within one input.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "mqtt/Broker.h"

namespace fuzzsupport {

inline mqtt::Broker& SharedBroker() {
    static mqtt::Broker* broker = [] {
        mqtt::BrokerOptions o;
        o.port = 0;
        o.maxPacketSize = 64 * 1024;
        o.connectTimeout = std::chrono::milliseconds(500);
        o.maxQueuedMessages = 16;
        o.maxUnsentBytes = 16 * 1024;
        o.stalledClientTimeout = std::chrono::milliseconds(200);
        o.maxRetainedMessages = 16;
        o.maxKeptSessions = 8;
        o.log = [](std::string_view) {};
        auto* b = new mqtt::Broker(o);  // lives as long as the fuzzer
        if (!b->AddListener().Ok() || !b->Serve().Ok()) std::abort();
        return b;
    }();
    return *broker;
}

}  // namespace fuzzsupport
