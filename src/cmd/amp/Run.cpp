#include <iostream>
#include <thread>

#include "Config.h"
#include "SignalWatcher.h"
#include "Startup.h"
#include "common/Console.h"
#include "common/LocalTime.h"

namespace cmd::amp {
int Run(::amp::AmpSettings settings, std::unique_ptr<SignalWatcher> signals) {
    if (!signals) signals = NewSignalWatcher();  // before the service starts any thread

    const Config config = loadConfig();
    auto created = logger::New(std::cout, config.logLevel);
    if (!created.Ok()) {
        std::cerr << common::LocalDateTime() << " " << created.Err().Text() << std::endl;
        return 1;
    }
    logger::Logger& log = **created;

    common::Chan<Termination> errors(2);  // the gRPC task and the signal watcher, one value each
    auto broker = proxyMQTT(log);
    ServiceObjects objects = newService(std::move(settings));

    std::thread([&] {
        startGRPCServer(*objects.service, config.grpcPort, config.grpcReflection, log, errors);
    }).detach();
    signals->Start([&](std::string name) {
        (void)errors.TryPush(Termination{common::Error(std::move(name))});
    });

    // Serving: the first value ends the process.
    auto first = errors.Pop(std::stop_token{});
    log.Error("Authentication service terminated: " +
              (first.Ok() ? first->reason.Text() : first.Err().Text()));
    common::ConsolePrint("Main defer start");
    exitProcess(0);
}

}  // namespace cmd::amp
