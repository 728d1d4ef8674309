#pragma once

#include <memory>
#include <string>

#include "SignalWatcher.h"
#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"
#include "amp/Service.h"
#include "common/Chan.h"
#include "logger/Logger.h"
#include "mqtt/Broker.h"
#include "platform/PortList.h"

namespace cmd::amp {

/// Why the service ends: the value that the gRPC task or the signal watcher puts into the
/// errors queue.
struct Termination {
    common::Error reason;
};

/// Starts the embedded MQTT broker on port 1883 and returns it serving, or as far as it got:
/// a port held by another program is logged and start-up goes on.
std::unique_ptr<mqtt::Broker> proxyMQTT(logger::Logger& log, mqtt::BrokerOptions options = {});

/// The device link object and the facade over it, built and started in order.
struct ServiceObjects {
    std::unique_ptr<::amp::AmpInterfaceTemplate> amp;
    std::unique_ptr<::amp::Service> service;
};
ServiceObjects newService(::amp::AmpSettings settings = {});

/// The whole service: configuration, loggers, broker, objects, gRPC task and interrupt
/// watcher; returns the exit status (or ends the process). `settings` lets the simulator's
/// entry point supply its own serial ports; an entry point that starts threads of its own
/// first passes the signal watcher it made before them.
int Run(::amp::AmpSettings settings, std::unique_ptr<SignalWatcher> signals = nullptr);

/// Serves ovra.Greeter on the loopback interface at `port` until serving ends, then puts the
/// reason into `errors`. When the port cannot be opened it logs the failure and ends the
/// process with status 1. Runs in the gRPC task; blocks while serving. With `reflection` the
/// server also answers gRPC server reflection.
void startGRPCServer(::amp::Service& service, const std::string& port, bool reflection,
                     logger::Logger& log, common::Chan<Termination>& errors);

/// Flushes the standard streams and ends the process at once with `status`: the service closes
/// nothing explicitly, its tasks end with the process.
[[noreturn]] void exitProcess(int status);

}  // namespace cmd::amp
