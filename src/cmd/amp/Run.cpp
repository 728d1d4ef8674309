#include <ctime>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "Config.h"
#include "SignalWatcher.h"
#include "Startup.h"
#include "common/Console.h"

namespace cmd::amp {
namespace {

// Local time as 2006/01/02 15:04:05, the prefix of a fatal start-up line.
std::string localDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

int Run(::amp::AmpSettings settings) {
    auto signals = NewSignalWatcher();  // before the service starts any thread of its own

    const Config config = loadConfig();
    auto created = logger::New(std::cout, config.logLevel);
    if (!created.Ok()) {
        std::cerr << localDateTime() << " " << created.Err().Text() << std::endl;
        return 1;
    }
    logger::Logger& log = **created;

    common::Chan<Termination> errors(2);  // the gRPC task and the signal watcher, one value each
    auto broker = proxyMQTT(log);
    ServiceObjects objects = newService(std::move(settings));

    std::thread([&] { startGRPCServer(*objects.service, config.grpcPort, log, errors); }).detach();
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
