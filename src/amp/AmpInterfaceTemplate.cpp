#include "amp/AmpInterfaceTemplate.h"

#include "amp/AmpSettings.h"
#include "amp/admin/Admin.h"
#include "amp/bridge/Bridge.h"
#include "amp/link/DeviceLink.h"
#include "amp/link/LogPublisher.h"
#include "amp/livetune/LiveTuner.h"
#include "amp/presets/Presets.h"
#include "amp/presets/Scenes.h"
#include "amp/tuning/ModuleRequests.h"
#include "amp/tuning/PresetCall.h"
#include "amp/tuning/TuneMode.h"
#include "amp/tuning/TuneTransfer.h"
#include "amp/update/ImageRequests.h"
#include "commInterface/CommunicationSerial2Template.h"
#include "nmtcp/TcpSesn.h"

namespace amp {

AmpSettings CompleteSettings(AmpSettings settings) {
    if (!settings.portLister) settings.portLister = std::make_shared<platform::SystemPortLister>();
    if (!settings.portOpener) settings.portOpener = platform::OpenSerialPort;
    if (!settings.presetNameEncoding) settings.presetNameEncoding = platform::Gb18030();
    return settings;
}

AmpInterfaceTemplate::AmpInterfaceTemplate() : AmpInterfaceTemplate(AmpSettings{}, nullptr) {}

AmpInterfaceTemplate::AmpInterfaceTemplate(AmpSettings settings)
    : AmpInterfaceTemplate(std::move(settings), nullptr) {}

AmpInterfaceTemplate::AmpInterfaceTemplate(
    AmpSettings given, std::unique_ptr<commInterface::CommunicationSerial2Template> serial) {
    const AmpSettings settings = CompleteSettings(std::move(given));
    mqtt_ = std::make_unique<link::LogPublisher>(settings.mqttHost, settings.mqttPort);
    link_ = std::make_unique<link::DeviceLink>(settings);
    serial_ = std::move(serial);
    // A running update holds the link: the link refuses every other request meanwhile.
    images_ = std::make_unique<update::ImageRequests>(*link_);
    transfer_ = std::make_unique<tuning::TuneTransfer>(*link_);
    modules_ = std::make_unique<tuning::ModuleRequests>(*transfer_);
    presetCall_ = std::make_unique<tuning::PresetCall>(*link_, settings.defaultEqFile);
    tuneMode_ = std::make_unique<tuning::TuneMode>(*link_);
    liveTuner_ = std::make_unique<livetune::LiveTuner>(*link_);
    presets_ = std::make_unique<presets::Presets>(*link_, settings.presetNameEncoding);
    scenes_ = std::make_unique<presets::Scenes>(*link_, *presets_, *presetCall_, *transfer_);
    admin_ = std::make_unique<admin::Admin>(*link_);
    bridge_ = std::make_unique<bridge::Bridge>(*link_, bridge::Handlers{.transfer = *transfer_,
                                                                        .modules = *modules_,
                                                                        .presetCall = *presetCall_,
                                                                        .tuneMode = *tuneMode_,
                                                                        .presets = *presets_,
                                                                        .scenes = *scenes_,
                                                                        .admin = *admin_,
                                                                        .images = *images_});
}

AmpInterfaceTemplate::~AmpInterfaceTemplate() {
    liveTuner_->Stop();      // its sends use the link below
    scenes_->RequestStop();  // joined as the scenes go, after the link is closed
    images_->Shutdown();     // a firmware job ends before the link closes
    link_->Shutdown();
}

common::Status AmpInterfaceTemplate::LoadConfig() {
    mqtt_->Invalidate();
    if (auto st = link_->LoadConfig(); !st.Ok()) return st;
    liveTuner_->Start();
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
    return bridge_->AmpReadData(request);
}

common::Result<std::string> AmpInterfaceTemplate::AmpReqRes(const std::string& request) {
    return bridge_->AmpReqRes(request);
}

int AmpInterfaceTemplate::AmpWriteData(const std::vector<std::uint8_t>& request) {
    return bridge_->AmpWriteData(request);
}

WriteTaskCounts AmpInterfaceTemplate::TuneWriteCounts() const {
    return transfer_->TuneWriteCounts();
}

LiveTuning& AmpInterfaceTemplate::LiveTune() { return liveTuner_->LiveTune(); }

ImageUpdate& AmpInterfaceTemplate::Updater() { return images_->Updater(); }

}  // namespace amp
