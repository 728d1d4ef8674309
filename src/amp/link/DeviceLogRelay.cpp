// Device log forwarding: the DLT reader moves device log chunks from the serial link into
// msgChan_, the relay sends each chunk to every TCP client.
#include "amp/link/DeviceLogRelay.h"

#include "common/Console.h"
#include "common/Wait.h"
#include "nmtcp/TcpSesn.h"
#include "platform/ThreadName.h"

namespace amp::link {

DeviceLogRelay::DeviceLogRelay(nmtcp::ListenOptions listen, std::chrono::milliseconds errorPause,
                               std::function<bool()> linkClosed)
    : listen_(std::move(listen)), errorPause_(errorPause), linkClosed_(std::move(linkClosed)) {}

DeviceLogRelay::~DeviceLogRelay() {
    RequestStop();
    StopReader();
}  // the relay task is joined as its member goes, before the queue and the TCP side

common::Status DeviceLogRelay::TCPStart() {
    tcpSesn_ = std::make_shared<nmtcp::TcpSesn>(sesn::SesnCfg{}, listen_);
    (void)tcpSesn_->Open();  // without a listener every chunk is dropped by the relay
    relay_ = std::jthread([this](std::stop_token st) { relayLoop(st); });
    return common::Ok();
}

void DeviceLogRelay::relayLoop(std::stop_token stop) {
    while (true) {
        auto chunk = msgChan_.Pop(stop);
        if (!chunk.Ok()) return;  // closed or stopped: the object is going away
        if (auto st = tcpSesn_->TxDlt(*chunk); !st.Ok())
            common::ConsolePrint("the TxDLT err:  " + st.Err().Text() + "\n");
    }
}

void DeviceLogRelay::RequestStop() {
    msgChan_.Close();
    {
        std::lock_guard lk(tasksMu_);
        reader_.request_stop();
    }
    relay_.request_stop();
}

void DeviceLogRelay::StopReader() {
    std::jthread previous;
    {
        std::lock_guard lk(tasksMu_);
        previous = std::move(reader_);
    }
    if (previous.joinable()) {
        previous.request_stop();
        previous.join();
    }
}

void DeviceLogRelay::Attach(sesn::SesnPtr sdlt) {
    {
        std::lock_guard lk(mu_);
        sdlt_ = sdlt;
    }
    (void)sdlt->Open();
    sdlt->RxDltSesn();

    std::lock_guard lk(tasksMu_);
    reader_ = std::jthread([this](std::stop_token st) { readerLoop(st); });
}

sesn::SesnPtr DeviceLogRelay::TakeSession() {
    std::lock_guard lk(mu_);
    return std::move(sdlt_);
}

sesn::SesnPtr DeviceLogRelay::session() const {
    std::lock_guard lk(mu_);
    return sdlt_;
}

void DeviceLogRelay::readerLoop(std::stop_token stop) {
    platform::NameThisThread("dltreader");
    while (!stop.stop_requested() && !linkClosed_()) {
        sesn::SesnPtr sdlt = session();
        if (!sdlt) {
            if (!common::SleepFor(errorPause_, stop)) return;
            continue;
        }
        auto chunk = sdlt->RxDlt();
        if (!chunk.Ok()) {
            common::ConsolePrint("dlt rx " + chunk.Err().Text() + "\n");
            if (!common::SleepFor(errorPause_, stop)) return;
            continue;
        }
        if (!msgChan_.Push(std::move(chunk).Value(), stop).Ok()) return;
    }
}

}  // namespace amp::link
