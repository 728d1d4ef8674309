// Firmware image requests: the image group primitives for the GUI, their plain operations for
// the update job, and the update's start, status and cancel requests.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "AdminCommand.h"
#include "amp/AmpInterfaceTemplate.h"
#include "amp/JsonEnvelope.h"
#include "common/Console.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "xact/Cmds.h"

namespace amp {
namespace {

// Short name for console output within this file.
void say(std::string_view text) { common::ConsolePrint(text); }

// The update job's device steps, done with the link's image operations.
class LinkUpdateTarget final : public UpdateTarget {
public:
    // Holds a reference only, so amp must outlive the update job that owns this target. The job's
    // steps run through the same plain operations as the GUI's requests, so a change to one of
    // those affects both.
    explicit LinkUpdateTarget(AmpInterfaceTemplate& amp) : amp_(amp) {}
    common::Status Connect() override { return amp_.AutoConnect(); }
    int ModeSet(int mode, std::chrono::milliseconds settle, std::stop_token stop) override {
        return amp_.ImageModeSet(mode, settle, stop);
    }
    int Erase(std::uint32_t address, std::uint32_t length) override {
        return amp_.ImageEraseWriteFunc(address, length);
    }
    int DataWrite(std::uint32_t address, std::uint32_t length, std::uint32_t offset,
                  std::span<const std::uint8_t> chunk) override {
        return amp_.ImageDataWriteFunc(address, length, offset, chunk);
    }

private:
    AmpInterfaceTemplate& amp_;
};

// The result code of a command: the device's rc, or 1 when the command failed.
template <class R>
int rcOf(const common::Result<R>& res) {
    // A device rc of 5 comes back as 5. A command that got no result comes back as 1, so a caller
    // cannot tell it from a device that answered 1.
    return res.Ok() ? static_cast<int>(res->Status()) : 1;
}

// Status and cancel replies share this body. The text is a separate argument because a status
// reply sends the job's own error, while a cancel reply sends the text of the cancel's outcome.
// The state travels as the number of its enum value, so renumbering the enum changes what the GUI
// receives.
jsonpath::Json statusBody(const UpdateStatus& st, const std::string& err) {
    return {{"state", static_cast<int>(st.state)}, {"progress", st.progress}, {"err", err}};
}

}  // namespace

// The ImageUpdate takes ownership of the target, and the target keeps referring to amp.
std::unique_ptr<ImageUpdate> NewLinkImageUpdate(AmpInterfaceTemplate& amp) {
    return std::make_unique<ImageUpdate>(std::make_unique<LinkUpdateTarget>(amp));
}

// Method and type must both match: "session" with "read" queries the device, with "write" it
// changes the mode. Any other pair gives an empty string instead of a reply envelope.
std::string AmpInterfaceTemplate::AmpImageManage(std::string_view payload) {
    const EnvelopeRequest req = ReadEnvelope(payload);
    const std::string& m = req.method;
    const std::string& t = req.type;
    if (m == "session" && t == "read") return ImageSessionRead(req.body);
    if (m == "session" && t == "write") return ImageSessionWrite(req.body);
    if (m == "erase" && t == "write") return ImageEraseWrite(req.body);
    if (m == "data" && t == "write") return ImageDataWrite(req.body);
    if (m == "data" && t == "read") return ImageDataRead(req.body);
    if (m == "active" && t == "write") return ImageActiveWrite(req.body);
    if (m == "updateStart" && t == "write") return ImageUpdateStartWrite(req.body);
    if (m == "updateStatus" && t == "read") return ImageUpdateStatusRead(req.body);
    if (m == "updateCancel" && t == "write") return ImageUpdateCancelWrite(req.body);
    return {};
}

// Plain operations.

std::pair<int, std::int64_t> AmpInterfaceTemplate::ImageSessionReadFunc() {
    // Returns the result code first, then the session number. The session means something only
    // when the code is 0, since a failed command or a missing response gives {1, 0}.
    xact::ImageSessionReadCmd cmd;
    auto res = RunOnLink(*this, cmd);
    if (!res.Ok() || !res->Rsp) return {1, 0};
    return {static_cast<int>(res->Rsp->Rc), res->Rsp->Session};
}

// The session number doubles as the device's mode: ImageModeSet writes the mode through this call
// and reads it back as the session.
int AmpInterfaceTemplate::ImageSessionWriteFunc(std::int64_t session) {
    xact::ImageSessionWriteCmd cmd;
    cmd.Session = session;
    return rcOf(RunOnLink(*this, cmd));
}

int AmpInterfaceTemplate::ImageEraseWriteFunc(std::uint32_t address, std::uint32_t length) {
    xact::ImageEraseWriteCmd cmd;
    cmd.Address = address;
    cmd.Len = length;
    // Erasing gets its own timeout, taken from the update job's timing, for GUI requests as well.
    // This reads imageUpdate_, which must therefore be set before the first erase.
    cmd.SetTxOptions(sesn::TxOptions{imageUpdate_->Timing().eraseTimeout, 2});
    return rcOf(RunOnLink(*this, cmd));
}

int AmpInterfaceTemplate::ImageDataWriteFunc(std::uint32_t address, std::uint32_t length,
                                             std::uint32_t offset,
                                             std::span<const std::uint8_t> data) {
    xact::ImageDataWriteCmd cmd;
    cmd.Address = address;
    cmd.Len = length;
    cmd.Off = offset;
    // The command keeps its own copy of the bytes, so the caller's span has to stay valid only
    // during this call.
    cmd.Data = std::vector<std::uint8_t>(data.begin(), data.end());
    return rcOf(RunOnLink(*this, cmd));
}

// Returns 0 only when the device reports the requested mode after the wait. If mode 1 is written
// and the device then reports 0, the result is 1, although the write itself was accepted. A
// non-zero code from the write or from the read back is returned as it is.
int AmpInterfaceTemplate::ImageModeSet(int mode, std::chrono::milliseconds settle,
                                       std::stop_token stop) {
    if (int rc = ImageSessionWriteFunc(mode); rc != 0) return rc;
    // The device restarts into the new mode; the same session is used after the wait.
    std::mutex mu;
    // The _any variant is needed because only its waits accept a stop token.
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies cv and the predicate is never true, so this is a sleep for the whole settle
    // time that a stop request ends early. The mutex is local and guards no data; the wait merely
    // requires a lock.
    cv.wait_for(lk, stop, settle, [] { return false; });
    // Stopping here skips the read back, so a result of 1 does not show that the device kept its
    // old mode: the write has already been accepted.
    if (stop.stop_requested()) return 1;
    auto [rc, session] = ImageSessionReadFunc();
    if (rc != 0) return rc;
    if (session == mode) return 0;
    say(fmt::format("Mode set Fail: {}\n", mode));
    return 1;
}

// The GUI's primitives.

std::string AmpInterfaceTemplate::ImageSessionRead(std::string_view /*body*/) {
    // The body is sent on failure too, with rc 1 and session 0, so the GUI must look at rc before
    // it uses the number.
    auto [rc, session] = ImageSessionReadFunc();
    const jsonpath::Json body = {{"session", session}};
    return EnvelopeReply()
        .Method("session")
        .Type("readRsp")
        .Rc(rc)
        .Body(jsonpath::Dump(body))
        .Text();
}

std::string AmpInterfaceTemplate::ImageSessionWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("session").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    // Invalid JSON is answered without sending a command, so a broken request cannot switch the
    // mode. The other write handlers of the image group do the same before they touch the flash.
    if (!doc.Ok()) return reply.Text();
    const std::int64_t session = jsonpath::Int(*doc, "session");
    say(fmt::format("the Session Write {}\r\n", session));
    return reply.Rc(ImageSessionWriteFunc(session)).Text();
}

std::string AmpInterfaceTemplate::ImageEraseWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("erase").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    const std::uint32_t address = U32(jsonpath::Int(*doc, "address"));
    const std::uint32_t length = U32(jsonpath::Int(*doc, "length"));
    say(fmt::format("the erase address 0x{:x}, len: {}\r\n", address, length));
    return reply.Rc(ImageEraseWriteFunc(address, length)).Text();
}

std::string AmpInterfaceTemplate::ImageDataWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("data").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    std::vector<std::uint8_t> data;
    jsonpath::ForEach(*doc, "data", [&](const jsonpath::Json& element) {
        // Keeps the low eight bits of each element: 300 becomes 44 and -1 becomes 255.
        data.push_back(static_cast<std::uint8_t>(jsonpath::IntOf(&element) & 0xFF));
    });
    // Length and offset go to the device as the request gives them; neither is worked out from the
    // number of bytes in data.
    return reply
        .Rc(ImageDataWriteFunc(U32(jsonpath::Int(*doc, "address")),
                               U32(jsonpath::Int(*doc, "length")),
                               U32(jsonpath::Int(*doc, "offset")), data))
        .Text();
}

std::string AmpInterfaceTemplate::ImageDataRead(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("data").Type("readRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    xact::ImageDataReadCmd cmd;
    cmd.Address = U32(jsonpath::Int(*doc, "address"));
    cmd.Len = U32(jsonpath::Int(*doc, "length"));
    cmd.Off = U32(jsonpath::Int(*doc, "offset"));
    say(fmt::format("the data read address 0x{:x}, len: {} ,offset {}\r\n", cmd.Address, cmd.Len,
                    cmd.Off));
    auto res = RunOnLink(*this, cmd);
    // No response means no body at all, unlike a response without data, which is answered with an
    // empty list.
    if (!res.Ok() || !res->Rsp) return reply.Text();
    // Starts as an array so that an empty read is sent as [] and not as null. Each byte is added
    // as a number from 0 to 255, the same form that ImageDataWrite accepts.
    jsonpath::Json data = jsonpath::Json::array();
    if (res->Rsp->Data)
        for (std::uint8_t b : *res->Rsp->Data) data.push_back(b);
    const jsonpath::Json answer = {{"data", std::move(data)}};
    return reply.Rc(res->Status()).Body(jsonpath::Dump(answer)).Text();
}

std::string AmpInterfaceTemplate::ImageActiveWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("active").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    xact::ImageActiveWriteCmd cmd;
    cmd.Address = U32(jsonpath::Int(*doc, "address"));
    cmd.Len = U32(jsonpath::Int(*doc, "length"));
    cmd.Crc = U32(jsonpath::Int(*doc, "crc"));
    say(fmt::format("the active address 0x{:x}, len: {} ,crc {}\r\n", cmd.Address, cmd.Len,
                    cmd.Crc));
    // Only the result code goes back to the GUI. A command that fails on the link shows as rc 1,
    // like a refusal with that code.
    return reply.Rc(rcOf(RunOnLink(*this, cmd))).Text();
}

// The update job's requests.

std::string AmpInterfaceTemplate::ImageUpdateStartWrite(std::string_view body) {
    // Starts the job and returns without waiting for it to end. The file is named by its path and
    // read here, on the service's side; its contents do not travel in the request.
    EnvelopeReply reply;
    reply.Method("updateStart").Type("writeRsp");
    say(fmt::format("ImageUpdateStartWrite start {} \r\n", body));
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    say("ImageUpdateStartWrite start \r\n");
    const std::string file = jsonpath::String(*doc, "file");
    say("update File: " + file + "\n");

    // LoadHex prints why a file cannot be read; an unreadable file counts as one without data.
    auto image = hexa::LoadHex(file);
    // An image without runs has to be caught here, because front() on an empty list is undefined.
    if (!image.Ok() || image->Runs().empty()) {
        say(fmt::format("The file is Null {}\r\n", file));
        return reply.Text();
    }
    // Only the lowest run is written: the device takes one contiguous image.
    hexa::Run first = image->Runs().front();
    if (!imageUpdate_->Start(first.addr, std::move(first.data))) {
        // Two jobs would be two writers on one flash.
        say("Image Update is running\r\n");
        return reply.Text();
    }
    // Here rc 0 says only that the job was started. Its progress and any later error are fetched
    // with updateStatus.
    return reply.Rc(0).Text();
}

std::string AmpInterfaceTemplate::ImageUpdateStatusRead(std::string_view /*body*/) {
    say("Update status\r\n");
    say("Update status\r\n");
    // Takes one snapshot, so that the rc, state, progress and error text in the reply belong
    // together.
    const UpdateStatus st = imageUpdate_->Status();
    return EnvelopeReply()
        .Method("updateStatus")
        .Type("readRsp")
        .Rc(st.err ? 1 : 0)
        .Body(jsonpath::Dump(statusBody(st, st.err.value_or(""))))
        .Text();
}

std::string AmpInterfaceTemplate::ImageUpdateCancelWrite(std::string_view /*body*/) {
    // The rc and text describe the outcome of the cancel request, while state and progress
    // describe the job. The GUI can therefore update its display from this reply without a further
    // status query.
    const CancelOutcome out = imageUpdate_->Cancel();
    return EnvelopeReply()
        .Method("updateCancel")
        .Type("writeRsp")
        .Rc(out.rc)
        .Body(jsonpath::Dump(statusBody(out.status, out.text)))
        .Text();
}

}  // namespace amp
