// Firmware image requests: the image group primitives for the GUI, their plain operations for
// the update job, and the update's start, status and cancel requests.
#include "amp/update/ImageRequests.h"

#include <fmt/format.h>

#include <string>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/envelope/Routes.h"
#include "amp/link/Link.h"
#include "common/Console.h"
#include "common/Wait.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "xact/Cmds.h"

namespace amp::update {
namespace {

void say(std::string_view text) { common::ConsolePrint(text); }

/// A JSON integer as the device's 32-bit unsigned field: its low 32 bits.
std::uint32_t U32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

// The largest update file read: far above any image for the 1 MiB flash (its Intel HEX text is
// under 3 MiB), far below what would strain the service's memory.
constexpr std::uintmax_t kUpdateFileLimit = 16u << 20;

// The result code of a command: the device's rc, or 1 when the command failed. The rc keeps
// its 64 bits: a refusal must never read as success because its low bits are zero.
template <class R>
std::int64_t rcOf(const common::Result<R>& res) {
    return res.Ok() ? res->Status() : 1;
}

// Runs an image command on the link's image session; the session's error when there is none.
template <class Cmd>
auto runImage(common::Result<sesn::SesnPtr> ss, Cmd& cmd)
    -> decltype(cmd.Run(std::declval<sesn::Sesn&>())) {
    if (!ss.Ok()) return ss.Err();
    return cmd.Run(**ss);
}

jsonpath::Json statusBody(const UpdateStatus& st, const std::string& err) {
    return {{"state", static_cast<int>(st.state)}, {"progress", st.progress}, {"err", err}};
}

}  // namespace

// The device side of one update job: holds the link from the job's start until the job ends
// and drives the device with the image operations on the hold's session.
class ImageRequests::JobTarget final : public UpdateTarget {
public:
    JobTarget(ImageRequests& images, link::UpdateHold hold)
        : images_(images), hold_(std::move(hold)), sesn_([this] { return hold_.Sesn(); }) {}

    common::Status Connect() override { return images_.link_.AutoConnect(); }
    bool InBootLoader() override {
        if (!images_.link_.InBootLoader()) return false;
        // The boot loader confirms itself with the session read, as after a jump.
        const auto [rc, session] = images_.sessionRead(sesn_);
        return rc == 0 && session == link::kModeBootLoader;
    }
    std::int64_t ModeSet(int mode, std::chrono::milliseconds settle,
                         std::stop_token stop) override {
        return images_.modeSet(sesn_, mode, settle, stop);
    }
    std::int64_t Erase(std::uint32_t address, std::uint32_t length) override {
        return images_.eraseWrite(sesn_, address, length);
    }
    std::int64_t DataWrite(std::uint32_t address, std::uint32_t length, std::uint32_t offset,
                           std::span<const std::uint8_t> chunk) override {
        return images_.dataWrite(sesn_, address, length, offset, chunk);
    }

private:
    ImageRequests& images_;
    link::UpdateHold hold_;
    const SesnSource sesn_;
};

ImageRequests::ImageRequests(link::Link& link)
    : link_(link),
      requestSesn_([&link] { return link.ImageSesn(); }),
      imageUpdate_(std::make_unique<ImageUpdate>([this]() -> std::unique_ptr<UpdateTarget> {
          return std::make_unique<JobTarget>(*this, link_.HoldForUpdate());
      })) {}

ImageRequests::~ImageRequests() = default;

std::string ImageRequests::AmpImageManage(std::string_view payload) {
    static constexpr envelope::Route<ImageRequests> kRoutes[] = {
        {"session", "read", &ImageRequests::ImageSessionRead},
        {"session", "write", &ImageRequests::ImageSessionWrite},
        {"erase", "write", &ImageRequests::ImageEraseWrite},
        {"data", "write", &ImageRequests::ImageDataWrite},
        {"data", "read", &ImageRequests::ImageDataRead},
        {"active", "write", &ImageRequests::ImageActiveWrite},
        {"updateStart", "write", &ImageRequests::ImageUpdateStartWrite},
        {"updateStatus", "read", &ImageRequests::ImageUpdateStatusRead},
        {"updateCancel", "write", &ImageRequests::ImageUpdateCancelWrite},
    };
    return envelope::Dispatch(*this, kRoutes, envelope::ReadEnvelope(payload));
}

// Plain operations, on the session the caller names.

std::pair<std::int64_t, std::int64_t> ImageRequests::sessionRead(const SesnSource& sesn) {
    xact::ImageSessionReadCmd cmd;
    auto res = runImage(sesn(), cmd);
    if (!res.Ok() || !res->Rsp) return {1, 0};
    return {res->Rsp->Rc, res->Rsp->Session};
}

std::int64_t ImageRequests::sessionWrite(const SesnSource& sesn, std::int64_t session) {
    xact::ImageSessionWriteCmd cmd;
    cmd.Req.Session = session;
    return rcOf(runImage(sesn(), cmd));
}

std::int64_t ImageRequests::eraseWrite(const SesnSource& sesn, std::uint32_t address,
                                       std::uint32_t length) {
    xact::ImageEraseWriteCmd cmd;
    cmd.Req.Address = address;
    cmd.Req.Len = length;
    cmd.SetTxOptions(sesn::TxOptions{imageUpdate_->Timing().eraseTimeout, 2});
    return rcOf(runImage(sesn(), cmd));
}

std::int64_t ImageRequests::dataWrite(const SesnSource& sesn, std::uint32_t address,
                                      std::uint32_t length, std::uint32_t offset,
                                      std::span<const std::uint8_t> data) {
    xact::ImageDataWriteCmd cmd;
    cmd.Req.Address = address;
    cmd.Req.Len = length;
    cmd.Req.Off = offset;
    cmd.Req.Data = std::vector<std::uint8_t>(data.begin(), data.end());
    return rcOf(runImage(sesn(), cmd));
}

std::int64_t ImageRequests::modeSet(const SesnSource& sesn, int mode,
                                    std::chrono::milliseconds settle, std::stop_token stop) {
    if (std::int64_t rc = sessionWrite(sesn, mode); rc != 0) return rc;
    // The device restarts into the new mode; the same session is used after the wait.
    if (!common::SleepFor(settle, stop)) return 1;
    auto [rc, session] = sessionRead(sesn);
    if (rc != 0) return rc;
    if (session == mode) {
        // The device confirmed where it runs: only the image requests reach a boot loader.
        link_.SetBootLoader(mode == link::kModeBootLoader);
        return 0;
    }
    say(fmt::format("Mode set Fail: {}\n", mode));
    return 1;
}

std::pair<std::int64_t, std::int64_t> ImageRequests::ImageSessionReadFunc() {
    return sessionRead(requestSesn_);
}

std::int64_t ImageRequests::ImageSessionWriteFunc(std::int64_t session) {
    return sessionWrite(requestSesn_, session);
}

std::int64_t ImageRequests::ImageEraseWriteFunc(std::uint32_t address, std::uint32_t length) {
    return eraseWrite(requestSesn_, address, length);
}

std::int64_t ImageRequests::ImageDataWriteFunc(std::uint32_t address, std::uint32_t length,
                                               std::uint32_t offset,
                                               std::span<const std::uint8_t> data) {
    return dataWrite(requestSesn_, address, length, offset, data);
}

std::int64_t ImageRequests::ImageModeSet(int mode, std::chrono::milliseconds settle,
                                         std::stop_token stop) {
    return modeSet(requestSesn_, mode, settle, stop);
}

// The GUI's primitives.

std::string ImageRequests::ImageSessionRead(std::string_view /*body*/) {
    auto [rc, session] = ImageSessionReadFunc();
    const jsonpath::Json body = {{"session", session}};
    return envelope::EnvelopeReply()
        .Method("session")
        .Type("readRsp")
        .Rc(rc)
        .Body(jsonpath::Dump(body))
        .Text();
}

std::string ImageRequests::ImageSessionWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("session").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    const std::int64_t session = jsonpath::Int(*doc, "session");
    say(fmt::format("the Session Write {}\r\n", session));
    return reply.Rc(ImageSessionWriteFunc(session)).Text();
}

std::string ImageRequests::ImageEraseWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("erase").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    const std::uint32_t address = U32(jsonpath::Int(*doc, "address"));
    const std::uint32_t length = U32(jsonpath::Int(*doc, "length"));
    say(fmt::format("the erase address 0x{:x}, len: {}\r\n", address, length));
    return reply.Rc(ImageEraseWriteFunc(address, length)).Text();
}

std::string ImageRequests::ImageDataWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("data").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    std::vector<std::uint8_t> data;
    jsonpath::ForEach(*doc, "data", [&](const jsonpath::Json& element) {
        data.push_back(static_cast<std::uint8_t>(jsonpath::IntOf(&element) & 0xFF));
    });
    return reply
        .Rc(ImageDataWriteFunc(U32(jsonpath::Int(*doc, "address")),
                               U32(jsonpath::Int(*doc, "length")),
                               U32(jsonpath::Int(*doc, "offset")), data))
        .Text();
}

std::string ImageRequests::ImageDataRead(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("data").Type("readRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    xact::ImageDataReadCmd cmd;
    cmd.Req.Address = U32(jsonpath::Int(*doc, "address"));
    cmd.Req.Len = U32(jsonpath::Int(*doc, "length"));
    cmd.Req.Off = U32(jsonpath::Int(*doc, "offset"));
    say(fmt::format("the data read address 0x{:x}, len: {} ,offset {}\r\n", cmd.Req.Address,
                    cmd.Req.Len, cmd.Req.Off));
    auto res = runImage(link_.ImageSesn(), cmd);
    if (!res.Ok() || !res->Rsp) return reply.Text();
    jsonpath::Json data = jsonpath::Json::array();
    if (res->Rsp->Data)
        for (std::uint8_t b : *res->Rsp->Data) data.push_back(b);
    const jsonpath::Json answer = {{"data", std::move(data)}};
    return reply.Rc(res->Status()).Body(jsonpath::Dump(answer)).Text();
}

std::string ImageRequests::ImageActiveWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("active").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    xact::ImageActiveWriteCmd cmd;
    cmd.Req.Address = U32(jsonpath::Int(*doc, "address"));
    cmd.Req.Len = U32(jsonpath::Int(*doc, "length"));
    cmd.Req.Crc = U32(jsonpath::Int(*doc, "crc"));
    say(fmt::format("the active address 0x{:x}, len: {} ,crc {}\r\n", cmd.Req.Address, cmd.Req.Len,
                    cmd.Req.Crc));
    return reply.Rc(rcOf(runImage(link_.ImageSesn(), cmd))).Text();
}

// The update job's requests.

std::string ImageRequests::ImageUpdateStartWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("updateStart").Type("writeRsp");
    say(fmt::format("ImageUpdateStartWrite start {} \r\n", body));
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    say("ImageUpdateStartWrite start \r\n");
    const std::string file = jsonpath::String(*doc, "file");
    say("update File: " + file + "\n");

    // A refused start says why in its reply, beside the console line.
    auto refuse = [&](const std::string& why) {
        say(why + "\n");
        return reply.Body(jsonpath::Dump(jsonpath::Json{{"err", why}})).Text();
    };
    if (imageUpdate_->Running()) return refuse(link::kUpdateRunningText);  // two writers, one flash

    // Only a regular file of a bounded size is read, and it is parsed as it is read: a folder,
    // a pipe, a device or a huge file is refused without holding this request for long.
    auto image = hexa::ReadHexFile(file, kUpdateFileLimit);
    if (!image.Ok() || image->Runs().empty()) {
        say(fmt::format("The file is Null {}\r\n", file));
        return refuse(image.Ok() ? "no data in " + file : image.Err().Text());
    }
    // Only the lowest run is written: the device takes one contiguous image.
    hexa::Run first = image->Runs().front();
    if (!imageUpdate_->Start(first.addr, std::move(first.data)))
        return refuse(link::kUpdateRunningText);
    return reply.Rc(0).Text();
}

std::string ImageRequests::ImageUpdateStatusRead(std::string_view /*body*/) {
    say("Update status\r\n");
    say("Update status\r\n");
    const UpdateStatus st = imageUpdate_->Status();
    return envelope::EnvelopeReply()
        .Method("updateStatus")
        .Type("readRsp")
        .Rc(st.err ? 1 : 0)
        .Body(jsonpath::Dump(statusBody(st, st.err.value_or(""))))
        .Text();
}

std::string ImageRequests::ImageUpdateCancelWrite(std::string_view /*body*/) {
    const CancelOutcome out = imageUpdate_->Cancel();
    return envelope::EnvelopeReply()
        .Method("updateCancel")
        .Type("writeRsp")
        .Rc(out.rc)
        .Body(jsonpath::Dump(statusBody(out.status, out.text)))
        .Text();
}

}  // namespace amp::update
