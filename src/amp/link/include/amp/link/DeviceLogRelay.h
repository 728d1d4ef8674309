#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Chan.h"
#include "common/Result.h"
#include "nmtcp/ClientManager.h"
#include "sesn/Sesn.h"

namespace nmtcp {
class TcpSesn;
}

namespace amp::link {

/// The device log relay: the DLT reader moves device log chunks from the open link's device
/// log session into a queue, the relay task sends each chunk to every TCP client.
///
/// Threads: TCPStart runs once at start-up. Attach, TakeSession and StopReader are called by
/// the device link under its link lock; the reader and relay tasks are owned here. One reader
/// per open link, replaced (stop requested, joined) when the link opens again; the relay task
/// lives as long as this object. `sdlt_` is guarded by `mu_`; `reader_` by `tasksMu_`.
class DeviceLogRelay {
public:
    /// `linkClosed` tells the reader that the link has gone; `errorPause` is its pause after a
    /// failed read.
    DeviceLogRelay(nmtcp::ListenOptions listen, std::chrono::milliseconds errorPause,
                   std::function<bool()> linkClosed);
    ~DeviceLogRelay();
    DeviceLogRelay(const DeviceLogRelay&) = delete;
    DeviceLogRelay& operator=(const DeviceLogRelay&) = delete;

    /// Opens the TCP side and starts the relay task.
    common::Status TCPStart();
    /// Ends the previous link's reader: asks it to stop and joins it.
    void StopReader();
    /// Publishes `sdlt` as the device log session of the open link, opens it and starts its
    /// reader.
    void Attach(sesn::SesnPtr sdlt);
    /// Takes the device log session away (closing it is the caller's).
    sesn::SesnPtr TakeSession();
    /// Closes the queue and asks both tasks to stop (the object is going away).
    void RequestStop();
    /// The TCP side of the relay (tests read its port).
    std::shared_ptr<nmtcp::TcpSesn> TcpSession() const { return tcpSesn_; }

private:
    sesn::SesnPtr session() const;
    void readerLoop(std::stop_token stop);
    void relayLoop(std::stop_token stop);

    const nmtcp::ListenOptions listen_;
    const std::chrono::milliseconds errorPause_;
    const std::function<bool()> linkClosed_;

    mutable std::mutex mu_;
    sesn::SesnPtr sdlt_;  // guarded by mu_

    common::Chan<std::vector<std::uint8_t>> msgChan_{16};
    std::shared_ptr<nmtcp::TcpSesn> tcpSesn_;  // set at start-up

    std::mutex tasksMu_;
    std::jthread reader_;  // guarded by tasksMu_
    std::jthread relay_;   // started at start-up; declared last: joined first
};

}  // namespace amp::link
