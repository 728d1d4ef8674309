// Device log forwarding: the DLT reader moves device log chunks from the serial link into
// msgChan_, the relay sends each chunk to every TCP client.
#include "amp/AmpInterfaceTemplate.h"
#include "common/Console.h"
#include "common/Wait.h"
#include "nmtcp/TcpSesn.h"
#include "platform/ThreadName.h"

namespace amp {
common::Status AmpInterfaceTemplate::TCPStart() {
    tcpSesn_ = std::make_shared<nmtcp::TcpSesn>(sesn::SesnCfg{}, settings_.dltListen);
    (void)tcpSesn_->Open();  // without a listener every chunk is dropped by the relay
    relay_ = std::jthread([this](std::stop_token st) { relayLoop(st); });
    return common::Ok();
}

void AmpInterfaceTemplate::relayLoop(std::stop_token stop) {
    while (true) {
        auto chunk = msgChan_.Pop(stop);
        if (!chunk.Ok()) return;  // closed or stopped: the object is going away
        if (auto st = tcpSesn_->TxDlt(*chunk); !st.Ok())
            common::ConsolePrint("the TxDLT err:  " + st.Err().Text() + "\n");
    }
}

common::Status AmpInterfaceTemplate::DltStart() {
    if (closing_) return common::Error("Device is close");

    // The previous link's reader ends before the new session is published: a reader waking
    // from its pause after that would wait on the new session, which only its own stop ends,
    // and would take (and then drop) the first chunk of the new link. Its session was closed
    // by Stop and it was asked to stop, so every wait it can be in ends at once.
    std::jthread previous;
    {
        std::lock_guard lk(tasksMu_);
        previous = std::move(dltReader_);
    }
    if (previous.joinable()) {
        previous.request_stop();
        previous.join();
    }

    auto built = sx_->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::CoapServer});
    if (!built.Ok()) return built.Err();
    sesn::SesnPtr sdlt = *built;
    {
        std::lock_guard lk(sesnRefsMu_);
        sdlt_ = sdlt;
    }
    (void)sdlt->Open();
    sdlt->RxDltSesn();

    std::lock_guard lk(tasksMu_);
    dltReader_ = std::jthread([this](std::stop_token st) { dltReaderLoop(st); });
    return common::Ok();
}

void AmpInterfaceTemplate::dltReaderLoop(std::stop_token stop) {
    platform::NameThisThread("dltreader");
    while (!stop.stop_requested() && !closing_) {
        sesn::SesnPtr sdlt = dltSesn();
        if (!sdlt) {
            if (!common::SleepFor(settings_.dltErrorPause, stop)) return;
            continue;
        }
        auto chunk = sdlt->RxDlt();
        if (!chunk.Ok()) {
            common::ConsolePrint("dlt rx " + chunk.Err().Text() + "\n");
            if (!common::SleepFor(settings_.dltErrorPause, stop)) return;
            continue;
        }
        if (!msgChan_.Push(std::move(chunk).Value(), stop).Ok()) return;
    }
}

}  // namespace amp
