// Routing one PUBLISH without sockets: the broker's router against a scan of every filter of
// every session (how the broker routed before it had a tree), for a number of sessions of
// which only some match the topic.
//
// Args: total sessions, matching sessions. Every session has one filter on a topic of its own
// ("dev/<i>/state"); every tenth also a wildcard filter on another branch ("cfg/<i>/+"). The
// matching sessions subscribe instead to "dev/0/state", "dev/+/state" or "dev/0/#" in turn.
// Each iteration routes one message to "dev/0/state"; the counter `matched` is the sessions
// reached.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Router.h"
#include "Session.h"
#include "mqtt/Topic.h"

namespace {

using mqtt::Router;
using mqtt::Session;

struct Subscriptions {
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::map<std::string, std::uint8_t>> filters;  // per session
};

Subscriptions Make(std::int64_t total, std::int64_t matching) {
    Subscriptions s;
    const char* kMatching[] = {"dev/0/state", "dev/+/state", "dev/0/#"};
    for (std::int64_t i = 0; i < total; ++i) {
        s.sessions.push_back(std::make_unique<Session>("c" + std::to_string(i), true));
        auto& f = s.filters.emplace_back();
        if (i < matching) {
            f[kMatching[i % 3]] = 1;
        } else {
            f["dev/" + std::to_string(i) + "/state"] = 1;
        }
        if (i % 10 == 9) f["cfg/" + std::to_string(i) + "/+"] = 0;
    }
    return s;
}

void BM_RouterTree(benchmark::State& state) {
    const auto subs = Make(state.range(0), state.range(1));
    Router router;
    for (std::size_t i = 0; i < subs.sessions.size(); ++i) {
        for (const auto& [filter, qos] : subs.filters[i]) {
            router.Subscribe(subs.sessions[i].get(), filter, qos);
        }
    }
    std::vector<Router::Match> out;
    for (auto _ : state) {
        router.Route("dev/0/state", out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["matched"] = static_cast<double>(out.size());
    state.counters["subscriptions"] = static_cast<double>(router.Count());
    state.SetItemsProcessed(state.iterations());
}

// Every filter of every session, one copy per session at its highest QoS.
void BM_ScanEveryFilter(benchmark::State& state) {
    const auto subs = Make(state.range(0), state.range(1));
    std::vector<Router::Match> out;
    for (auto _ : state) {
        out.clear();
        for (std::size_t i = 0; i < subs.sessions.size(); ++i) {
            int best = -1;
            for (const auto& [filter, qos] : subs.filters[i]) {
                if (qos > best && mqtt::TopicMatches(filter, "dev/0/state")) best = qos;
            }
            if (best >= 0) out.push_back({subs.sessions[i].get(), static_cast<std::uint8_t>(best)});
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["matched"] = static_cast<double>(out.size());
    state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"sessions", "matching"});
    for (const auto& [total, matching] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {10, 1}, {100, 1}, {1000, 1}, {10000, 1}, {1000, 10}, {1000, 100}, {1000, 1000}}) {
        b->Args({total, matching});
    }
}

BENCHMARK(BM_RouterTree)->Apply(Sizes);
BENCHMARK(BM_ScanEveryFilter)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
