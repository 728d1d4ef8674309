// The embedded broker alone in a process, so that the load generator can measure its memory
// the same way as any other broker's: mqtt_bench_broker <port>. Ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqtt/Broker.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the broker thread inherits the mask

    mqtt::BrokerOptions options;
    options.port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    mqtt::Broker broker(options);
    if (auto st = broker.AddListener(); !st.Ok()) {
        std::fprintf(stderr, "%s\n", st.Err().Text().c_str());
        return 1;
    }
    if (auto st = broker.Serve(); !st.Ok()) {
        std::fprintf(stderr, "%s\n", st.Err().Text().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    broker.Stop();
    return 0;
}
