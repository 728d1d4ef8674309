/*
 * Owns the serial port and shares it among sessions. Start opens the port and launches one receive
 * task, which reads checked messages through the frame reader and queues each for a session
 * registered in a slot; Tx writes whole frames from the callers' threads. Slots hold weak
 * references while sessions hold the transport strongly, so a registration keeps no session alive
 * and forms no ownership cycle. mu_ guards the port, the closing flag and the slots. It must not
 * be held while joining the receive task, which takes it after each read.
 */
#include "nmserial/SerialXport.h"

#include <sstream>

#include "Diag.h"
#include "common/Wait.h"
#include "nmserial/SerialSesn.h"
#include "nmxutil/Errors.h"
#include "platform/ThreadName.h"

namespace nmserial {

using common::Error;
using common::ErrorKind;

namespace {

constexpr std::uint8_t kLogGroupLow = 0x43;  // group 67, the device log stream

std::string describe(const std::shared_ptr<SerialSesn>& s) {
    std::ostringstream os;
    if (s)
        os << "&SerialSesn{proto:" << s->Proto() << " at:" << static_cast<const void*>(s.get())
           << "}";
    else
        os << "<nil>";
    return os.str();
}

std::string portDetail(const std::vector<platform::PortInfo>& ports) {
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        if (i) os << " ";
        os << "{Name:" << p.Name << " IsUSB:" << (p.IsUSB ? "true" : "false") << std::hex
           << " VID:" << p.VID << " PID:" << p.PID << std::dec << " SerialNumber:" << p.SerialNumber
           << " Product:" << p.Product << "}";
    }
    os << "]";
    return os.str();
}

}  // namespace

SerialXport::SerialXport(XportCfg cfg, std::shared_ptr<platform::PortLister> lister,
                         PortOpener opener)
    : lister_(std::move(lister)), opener_(std::move(opener)), cfg_(std::move(cfg)) {}

SerialXport::~SerialXport() {
    (void)Stop();
    // Stop returns early when there is no port, as after ReleasePort, so a receive task left over
    // from then is joined here.
    joinReceiver();
}

// The session keeps a strong reference to the transport, so the transport must itself be owned by
// a shared_ptr for shared_from_this to work.
common::Result<std::shared_ptr<sesn::Sesn>> SerialXport::BuildSesn(const sesn::SesnCfg& cfg) {
    return std::shared_ptr<sesn::Sesn>(std::make_shared<SerialSesn>(cfg, shared_from_this()));
}

// Returns a copy under a lock of its own. Tx and txRaw call this while holding mu_, so using mu_
// here would deadlock.
XportCfg SerialXport::Cfg() const {
    std::lock_guard lk(cfgMu_);
    return cfg_;
}

void SerialXport::SetPort(const std::string& name) {
    std::lock_guard lk(cfgMu_);
    cfg_.DevPath = name;
}

std::string SerialXport::GetPort() const {
    std::lock_guard lk(cfgMu_);
    return cfg_.DevPath;
}

bool SerialXport::IsStart() const {
    std::lock_guard lk(mu_);
    return port_ != nullptr;
}

// The caller must not hold mu_. The reader and the released port go only after the join, because
// the task uses both until it ends, and the reader goes first since it refers to the port.
void SerialXport::joinReceiver() {
    if (receiver_.joinable()) {
        receiver_.request_stop();
        receiver_.join();
    }
    scanner_.reset();
    released_.reset();
}

common::Status SerialXport::Start() {
    {
        std::lock_guard lk(mu_);
        if (port_) return Error(ErrorKind::Generic, "Already started");
    }
    // A receive task left behind by ReleasePort ends at once: its port is closed.
    joinReceiver();
    const XportCfg cfg = Cfg();
    auto opened = opener_(cfg.DevPath, cfg.Baud);
    if (!opened) return opened.Err();
    std::lock_guard lk(mu_);
    port_ = std::move(opened).Value();
    // The reader has to exist before the task starts, because Rx uses scanner_ without a lock.
    scanner_ = std::make_unique<FrameReader>(*port_);
    receiver_ = std::jthread([this](std::stop_token st) { receiveLoop(st); });
    return common::Ok();
}

common::Status SerialXport::Stop() {
    platform::SerialPort* port = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!port_) return common::Ok();
        // Set before the port is closed, so that the read error caused by closing ends the receive
        // loop instead of being treated as a line failure. Until it is cleared, txRaw and setSlot
        // refuse new work.
        closing_ = true;
        port = port_.get();
    }
    // Closing the port ends a blocked read; the receive task then sees `closing`.
    common::Status closed = port->Close();
    joinReceiver();
    std::lock_guard lk(mu_);
    // The port object is destroyed only after the join, since the receive task may be inside a
    // read on it until then.
    port_.reset();
    closing_ = false;
    return closed;
}

common::Status SerialXport::ReleasePort() {
    std::lock_guard lk(mu_);
    if (!port_) return Error(ErrorKind::Generic, "Port is not open");
    // If closing fails, the port, the receive task and the slots stay as they were.
    if (auto st = port_->Close(); !st)
        return Error::Wrap(ErrorKind::Io, "Failed to close port: " + st.Err().Text(), st.Err());
    // The receive task is not waited for; it is told to end and joined by the next Start or
    // Stop, and its port object stays alive until then.
    receiver_.request_stop();
    // Moving the unique_ptr leaves the port object at its address, so the reference inside the
    // frame reader remains valid.
    released_ = std::move(port_);
    closing_ = false;
    reqSesn_.reset();
    acceptSesn_.reset();
    rspSesn_.reset();
    dltSesn_.reset();
    return common::Ok();
}

// The caller holds mu_, which guards both closing_ and port_.
common::Status SerialXport::txRaw(std::span<const std::uint8_t> bytes) {
    if (closing_) return Error(ErrorKind::Xport, "sx is closing\r\n");
    if (!port_) return Error(ErrorKind::Xport, "sx port is nil\r\n");
    return port_->Write(bytes, Cfg().WriteTimeout);
}

common::Status SerialXport::Tx(std::span<const std::uint8_t> msg) {
    // Held for the whole frame, pauses included, so that lines of two messages cannot mix.
    // Meanwhile the receive task can read but not route, and Stop has to wait.
    std::lock_guard lk(mu_);
    diag::DebugDump("Base64 encoding request:", msg, nmp::IsSecretMessage(msg));
    const auto pauseLen = Cfg().LinePause;
    return WriteFrame(
        msg, [this](std::span<const std::uint8_t> b) { return txRaw(b); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, pauseLen);
}

common::Result<std::vector<std::uint8_t>> SerialXport::Rx() {
    if (!scanner_) return Error(ErrorKind::Xport, "sx port is nil\r\n");
    return scanner_->Rx();
}

void SerialXport::receiveLoop(std::stop_token stop) {
    platform::NameThisThread("serialrx");
    const auto errorPause = Cfg().ErrorPause;
    for (;;) {
        auto msg = Rx();
        // Both are chosen under mu_ but used after its release: msgQueue and failWaiting take the
        // session's m_, which must come before mu_. The strong references keep the sessions alive
        // in between.
        std::shared_ptr<SerialSesn> dest;
        std::shared_ptr<SerialSesn> waiting;  // the session whose request is on the line
        {
            std::lock_guard lk(mu_);
            if (closing_ || stop.stop_requested()) return;
            if (!msg) waiting = rspSesn_.lock();
            if (msg && !msg->empty()) {
                auto dlt = dltSesn_.lock();
                auto rsp = rspSesn_.lock();
                // The size check guards the index. A message with 0x43 as its fifth byte goes to
                // the log session; if none is registered it goes to the response session like any
                // other message, and with neither present it is dropped.
                if (msg->size() >= 5 && (*msg)[4] == kLogGroupLow && dlt)
                    dest = dlt;
                else
                    dest = rsp;
            }
        }
        if (!msg) {
            // A failing port fails again at once: rest briefly instead of spinning on a core.
            const auto kind = msg.Err().Kind();
            // Other kinds, such as a CRC or base64 error, concern a single frame, so the loop
            // reads on at once and a waiting request can still get its answer.
            if (kind == ErrorKind::Io || kind == ErrorKind::Closed) {
                // The line has hung up or failed: no answer can come, so the request waiting on
                // it fails now instead of at its time-out, and releases the command lock.
                if (waiting)
                    waiting->failWaiting(nmxutil::XportError(
                        kind == ErrorKind::Closed ? std::string("serial line hung up")
                                                  : "serial line failed: " + msg.Err().Text()));
                (void)common::SleepFor(errorPause, stop);
            }
            continue;
        }
        if (!dest) continue;
        // A session closed since it was chosen has no queue, and the message is dropped.
        if (auto q = dest->msgQueue()) (void)q->Push(std::move(msg).Value(), stop);
    }
}

// The caller holds mu_, and keeps holding it while using the returned reference.
std::weak_ptr<SerialSesn>& SerialXport::slotRef(Slot slot) {
    switch (slot) {
        case Slot::Rsp:
            return rspSesn_;
        case Slot::Accept:
            return acceptSesn_;
        case Slot::Dlt:
            return dltSesn_;
        case Slot::Req:
            break;
    }
    return reqSesn_;
}

common::Status SerialXport::setSlot(Slot slot, const std::shared_ptr<SerialSesn>& s) {
    if (slot == Slot::Dlt) nmxutil::Console("set dltSesn1: " + describe(s) + "\n");
    std::lock_guard lk(mu_);
    if (slot == Slot::Dlt) nmxutil::Console("set dltSesn:2 " + describe(s) + "\n");
    if (closing_) return Error(ErrorKind::Xport, "Transport closed");
    auto& ref = slotRef(slot);
    auto held = ref.lock();
    // Registering the same session again is fine, and a slot whose session has been destroyed
    // counts as free because its weak reference yields null. A null s skips this check and empties
    // the slot.
    if (s && held && held != s) return Error(ErrorKind::Xport, "Transport busy");
    ref = s;
    if (slot == Slot::Accept) nmxutil::Console("set acceptSesn: " + describe(s) + "\n");
    if (slot == Slot::Dlt) nmxutil::Console("set dltSesn:3 " + describe(s) + "\n");
    return common::Ok();
}

// The caller holds mu_. Comparing identity keeps a session that is finishing from removing the
// registration of another.
bool SerialXport::clearSlotIf(Slot slot, const SerialSesn* s) {
    auto& ref = slotRef(slot);
    auto held = ref.lock();
    if (held.get() != s) return false;
    ref.reset();
    return true;
}

std::vector<std::string> SerialXport::GetPortList() {
    auto listing = lister_->List();
    nmxutil::Console("the port detail " + portDetail(listing.Ports) + "\r\n");
    // A listing error is only printed; the result is still built from whatever ports were
    // returned.
    if (listing.Err) nmxutil::Console("Get Ports List fail " + listing.Err->Text() + "\r\n");
    std::lock_guard lk(portsMu_);
    Ports.clear();
    for (const auto& p : listing.Ports)
        if (p.IsUSB) Ports.push_back(p.Name);
    if (listing.Ports.empty()) nmxutil::Console("No serial ports found!\n");
    if (Ports.empty()) nmxutil::Console("No serial ports found!");
    return Ports;
}

common::Result<std::shared_ptr<SerialSesn>> SerialXport::DltServerSensn(
    std::shared_ptr<sesn::Sesn> /*unused*/) {
    sesn::SesnCfg cfg;
    cfg.MgmtProto = sesn::MgmtProto::CoapServer;
    auto s = std::make_shared<SerialSesn>(cfg, shared_from_this());
    auto opened = s->Open();
    nmxutil::Console("the setDlt err: \n");
    if (!opened)
        return Error::Wrap(ErrorKind::Generic, "Open():" + opened.Err().Text(), opened.Err());
    // If registration fails, s is the last reference and its destructor closes the session again.
    // On success the slot holds only a weak reference, so the log session lives just as long as
    // the caller keeps the returned pointer.
    auto reg = setSlot(Slot::Dlt, s);
    nmxutil::Console("the setDlt err end: " + (reg ? std::string("<nil>") : reg.Err().Text()) +
                     "\n");
    if (!reg) return reg.Err();
    return s;
}

}  // namespace nmserial
