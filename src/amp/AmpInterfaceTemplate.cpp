/*
 * Assembles the device link object and forwards its public calls to the part that does the work.
 * Connection, session and state calls go to link_, MQTT loading goes to mqtt_, and byte requests,
 * tuning and image updates go to the capabilities in rooms_, which work through that same link.
 * This fixes the order at both ends: the link is built before the capabilities and shut down after
 * they have stopped.
 */
#include "amp/AmpInterfaceTemplate.h"

#include "amp/AmpSettings.h"
#include "amp/Capabilities.h"
#include "amp/link/DeviceLink.h"
#include "amp/link/LogPublisher.h"
#include "commInterface/CommunicationSerial2Template.h"
#include "nmtcp/TcpSesn.h"

namespace amp {

AmpInterfaceTemplate::AmpInterfaceTemplate() : AmpInterfaceTemplate(AmpSettings{}, nullptr) {}

AmpInterfaceTemplate::AmpInterfaceTemplate(AmpSettings settings)
    : AmpInterfaceTemplate(std::move(settings), nullptr) {}

// The two shorter constructors end here with a null serial, so for them HelperPortOpen stays
// false.
AmpInterfaceTemplate::AmpInterfaceTemplate(
    AmpSettings settings, std::unique_ptr<commInterface::CommunicationSerial2Template> serial) {
    mqtt_ = std::make_unique<link::LogPublisher>(settings.mqttHost, settings.mqttPort);
    link_ = std::make_unique<link::DeviceLink>(settings);  // the link part of them
    serial_ = std::move(serial);
    // Needs link_ to exist already, since the capabilities are given a reference to it. The lambda
    // captures this and looks at serial_ when it is called, not now, so the object must stay at
    // its address.
    rooms_ = std::make_unique<Capabilities>(*link_, settings, [this] { return HelperPortOpen(); });
}

AmpInterfaceTemplate::~AmpInterfaceTemplate() {
    rooms_->Stop();  // what uses the link ends before it closes
    link_->Shutdown();
}

common::Status AmpInterfaceTemplate::LoadConfig() {
    // Comes before the load, so the publisher is invalidated even when the configuration cannot be
    // read. The live tuner starts only after a successful load.
    mqtt_->Invalidate();
    if (auto st = link_->LoadConfig(); !st.Ok()) return st;
    rooms_->liveTuner.Start();
    return common::Ok();
}

common::Status AmpInterfaceTemplate::MqttLoad() { return mqtt_->MqttLoad(); }

common::Status AmpInterfaceTemplate::AutoConnect() { return link_->AutoConnect(); }

common::Status AmpInterfaceTemplate::Stop() { return link_->Stop(); }

bool AmpInterfaceTemplate::IsOpen() const { return link_->IsOpen(); }

bool AmpInterfaceTemplate::TransportOpen() const { return link_->TransportOpen(); }

common::Result<sesn::SesnPtr> AmpInterfaceTemplate::GetSesn() { return link_->GetSesn(); }

void AmpInterfaceTemplate::AttachSession(sesn::SesnPtr session) {
    link_->AttachSession(std::move(session));
}

std::shared_ptr<nmtcp::TcpSesn> AmpInterfaceTemplate::TcpSession() const {
    return link_->Relay().TcpSession();
}

bool AmpInterfaceTemplate::HelperPortOpen() const { return serial_ && serial_->IsOpen(); }

std::vector<std::uint8_t> AmpInterfaceTemplate::AmpReadData(
    const std::vector<std::uint8_t>& request) {
    return rooms_->bridge.AmpReadData(request);
}

common::Result<std::string> AmpInterfaceTemplate::AmpReqRes(const std::string& request) {
    return rooms_->bridge.AmpReqRes(request);
}

int AmpInterfaceTemplate::AmpWriteData(const std::vector<std::uint8_t>& request) {
    return rooms_->bridge.AmpWriteData(request);
}

tuning::WriteTaskCounts AmpInterfaceTemplate::TuneWriteCounts() const {
    return rooms_->transfer.TuneWriteCounts();
}

// The reference points into rooms_, so it must not be kept beyond this object's life.
livetune::LiveTuner& AmpInterfaceTemplate::LiveTuner() { return rooms_->liveTuner; }

livetune::LiveTuning& AmpInterfaceTemplate::LiveTune() { return rooms_->liveTuner.LiveTune(); }

update::ImageUpdate& AmpInterfaceTemplate::Updater() { return rooms_->images.Updater(); }

}  // namespace amp
