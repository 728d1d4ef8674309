// The device side of every command: a fake device answers each request of the device link
// object from the fuzz input, so that every handler meets hostile responses (wrong types,
// missing and repeated keys, values out of range, huge byte strings, undecodable names, foreign
// records, refusals, silence, late and duplicate answers, failed writes).
//
// The input is one stream read from the front, by the driver and by the device in turn:
//  - the driver takes an operation byte and the operation's arguments, then runs it: a request
//    of the bridge (command byte and JSON text, as the GUI sends them) or a typed operation;
//  - each request the operation sends reaches the fake session, which encodes it and takes the
//    device's answer from the stream (see Device::Answer).
// When the stream is used up the device falls silent: every exchange times out at once, so
// every operation and every background job (scene read, firmware update) runs to its end.
// The input ends with both jobs ended; a job still running after a generous bound is a fault
// (a wedged job), as is any crash or sanitizer report.
//
// The link runs on the real transceiver (sequence matching, response decoding, time-outs);
// only the serial line is replaced.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "amp/AmpSettings.h"
#include "amp/Capabilities.h"
#include "amp/bridge/CommandBytes.h"
#include "amp/link/DeviceLink.h"
#include "common/Console.h"
#include "mgmt/Transceiver.h"
#include "nmp/Cbor.h"
#include "nmp/Codec.h"
#include "nmxutil/Console.h"
#include "support/OfflineLink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace amp::bridge;  // the command bytes

// The fuzz input, read from the front by the driver and the device. Reads past the end give
// zeros (and Done() tells).
class Stream {
public:
    Stream(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}

    bool Done() const {
        std::lock_guard lk(mu_);
        return pos_ >= data_.size();
    }
    std::uint8_t Byte() {
        std::lock_guard lk(mu_);
        return pos_ < data_.size() ? data_[pos_++] : 0;
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::uint64_t U64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{Byte()} << (8 * i);
        return v;
    }
    // Up to n bytes, fewer when the input ends first.
    Bytes Take(std::size_t n) {
        std::lock_guard lk(mu_);
        n = std::min(n, data_.size() - std::min(pos_, data_.size()));
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    std::string Text(std::size_t n) {
        const Bytes b = Take(n);
        return std::string(b.begin(), b.end());
    }

private:
    mutable std::mutex mu_;
    Bytes data_;
    std::size_t pos_ = 0;
};

// Values that sit on the edges of the fields' ranges.
constexpr std::int64_t kEdges[] = {
    -1,      1,          2,          0x7F,        0xFF,          0x100,     0xFFFF,
    0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000, -0x80000000LL, INT64_MIN, INT64_MAX,
    4,       6,          20,         256,         512,           4096,      0xE0000};

std::int64_t Value(Stream& in) {
    const std::uint8_t kind = in.Byte();
    switch (kind % 4) {
        case 0:
            return 0;
        case 1:
            return in.Byte();
        case 2:
            return kEdges[in.Byte() % std::size(kEdges)];
        default:
            return static_cast<std::int64_t>(in.U64());
    }
}

// The keys and value kinds of a record, in encoding order.
class FieldList : public nmp::FieldVisitor {
public:
    enum class Kind { U32, I32, I64, Text, Bytes };
    std::vector<std::pair<std::string, Kind>> fields;

    void Field(std::string_view k, std::uint32_t&) override { add(k, Kind::U32); }
    void Field(std::string_view k, std::int32_t&) override { add(k, Kind::I32); }
    void Field(std::string_view k, std::int64_t&) override { add(k, Kind::I64); }
    void Field(std::string_view k, std::string&) override { add(k, Kind::Text); }
    void Field(std::string_view k, nmp::ByteField&) override { add(k, Kind::Bytes); }

private:
    void add(std::string_view k, Kind kind) { fields.emplace_back(std::string(k), kind); }
};

void WriteInt(nmp::CborWriter& w, std::int64_t v) {
    if (v >= 0)
        w.Uint(static_cast<std::uint64_t>(v));
    else
        w.Int(v);
}

// A value of the right kind for the field, taken from the input.
void WriteRight(nmp::CborWriter& w, Bytes& out, FieldList::Kind kind, Stream& in) {
    switch (kind) {
        case FieldList::Kind::U32:
        case FieldList::Kind::I32:
        case FieldList::Kind::I64:
            WriteInt(w, Value(in));
            return;
        case FieldList::Kind::Text:
            w.Text(in.Text(in.Byte()));  // any bytes: names in the device's encoding, or not
            return;
        case FieldList::Kind::Bytes: {
            const std::uint8_t k = in.Byte();
            if (k % 8 == 0) {
                w.Null();
            } else if (k % 8 == 1) {
                // Far more than any request asked for, without costing input.
                w.Bytes(Bytes(in.U16(), static_cast<std::uint8_t>(k)));
            } else {
                w.Bytes(in.Take(in.U16() % 2048));
            }
            (void)out;
            return;
        }
    }
}

// A value of some other kind than the field's.
void WriteWrong(nmp::CborWriter& w, Bytes& out, Stream& in) {
    switch (in.Byte() % 9) {
        case 0:
            w.Text("x");
            break;
        case 1:
            w.Bytes(in.Take(in.Byte()));
            break;
        case 2:
            w.Int(-static_cast<std::int64_t>(in.Byte()) - 1);
            break;
        case 3:
            w.Null();
            break;
        case 4:
            w.Bool(in.Byte() & 1);
            break;
        case 5:
            w.ArrayHeader(2);
            w.Uint(1);
            w.Uint(2);
            break;
        case 6:
            w.MapHeader(0);
            break;
        case 7:
            w.Uint(UINT64_MAX);
            break;
        default: {  // a double
            out.push_back(0xFB);
            const std::uint64_t bits = in.U64();
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
    }
}

// The body of a response of record `rec`, field by field from the input: each field is left
// out, given a value of another kind, given twice or given a value of its kind.
Bytes StructuredBody(nmp::NmpRsp& rec, Stream& in) {
    FieldList list;
    rec.VisitFields(list);
    std::vector<Bytes> entries;
    for (const auto& [key, kind] : list.fields) {
        const std::uint8_t how = in.Byte() % 16;
        const int copies = how == 0 ? 0 : how == 2 ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            Bytes e;
            nmp::CborWriter w(e);
            w.Text(key);
            if (how == 1)
                WriteWrong(w, e, in);
            else
                WriteRight(w, e, kind, in);
            entries.push_back(std::move(e));
        }
    }
    if (in.Byte() % 8 == 0) {  // a key the record does not know
        Bytes e;
        nmp::CborWriter w(e);
        w.Text("zz");
        w.Uint(1);
        entries.push_back(std::move(e));
    }
    Bytes body;
    nmp::CborWriter w(body);
    w.MapHeader(entries.size());
    for (const auto& e : entries) body.insert(body.end(), e.begin(), e.end());
    return body;
}

Bytes Message(const nmp::NmpHdr& hdr, const Bytes& body) {
    nmp::NmpHdr h = hdr;
    h.Len = static_cast<std::uint16_t>(body.size());
    const auto hb = h.Bytes();
    Bytes out(hb.begin(), hb.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A response to `req` of the record the message table gives for `key`.
Bytes StructuredAnswer(const nmp::NmpHdr& req, nmp::Ogi key, Stream& in) {
    const auto& table = nmp::RspTable();
    auto it = table.find(key);
    if (it == table.end()) return {};
    nmp::NmpRspPtr rec = it->second();
    nmp::NmpHdr h{
        .Op = key.Op, .Flags = 0, .Len = 0, .Group = key.Group, .Seq = req.Seq, .Id = key.Id};
    return Message(h, StructuredBody(*rec, in));
}

// The fake device behind the session: answers each request from the input.
//
// Threads: requests come from the driver and from the jobs' threads, one at a time (the
// command layer sends strictly one after another); `mu_` guards the late answer.
class Device {
public:
    explicit Device(std::shared_ptr<Stream> in) : in_(std::move(in)) {}

    // What the device does with the request `bytes`: messages to dispatch now, or a failed
    // write.
    common::Result<std::vector<Bytes>> Answer(std::span<const std::uint8_t> bytes) {
        std::vector<Bytes> now;
        {
            std::lock_guard lk(mu_);
            if (late_) now.push_back(std::move(*late_));  // the answer to an earlier try
            late_.reset();
        }
        auto hdr = nmp::DecodeNmpHdr(bytes);
        if (!hdr.Ok() || in_->Done()) return now;  // silent
        const nmp::Ogi own{static_cast<std::uint8_t>(hdr->Op + 1), hdr->Group, hdr->Id};
        Stream& in = *in_;
        switch (in.Byte() % 16) {
            case 0:  // no answer: the exchange times out
                break;
            case 1:
                return common::Error(common::ErrorKind::Io, "write failed");
            case 2: {  // answered after the time-out
                std::lock_guard lk(mu_);
                late_ = StructuredAnswer(*hdr, own, in);
                break;
            }
            case 3: {  // answered twice
                Bytes a = StructuredAnswer(*hdr, own, in);
                now.push_back(a);
                now.push_back(std::move(a));
                break;
            }
            case 4: {  // any bytes as the message, under the request's sequence number
                Bytes raw = in.Take(in.U16() % 4096);
                if (raw.size() > 6) raw[6] = hdr->Seq;
                now.push_back(std::move(raw));
                break;
            }
            case 5: {  // any bytes as the body of the right response
                nmp::NmpHdr h{.Op = own.Op,
                              .Flags = 0,
                              .Len = 0,
                              .Group = own.Group,
                              .Seq = hdr->Seq,
                              .Id = own.Id};
                now.push_back(Message(h, in.Take(in.U16() % 4096)));
                break;
            }
            case 6: {  // a response of another command
                const auto& table = nmp::RspTable();
                auto it = table.begin();
                std::advance(it, in.Byte() % table.size());
                now.push_back(StructuredAnswer(*hdr, it->first, in));
                break;
            }
            default:
                now.push_back(StructuredAnswer(*hdr, own, in));
        }
        return now;
    }

private:
    std::shared_ptr<Stream> in_;
    std::mutex mu_;
    std::optional<Bytes> late_;  // guarded by mu_
};

// The request session of the link, on the real transceiver, with the fake device behind it.
// Answers are dispatched before the wait, so no exchange waits: a silent device times out at
// once.
class FakeSesn : public sesn::Sesn {
public:
    explicit FakeSesn(std::shared_ptr<Stream> in) : device_(std::move(in)) {}

    common::Status Close() override {
        open_ = false;
        return common::Ok();
    }
    bool IsOpen() override { return open_; }
    common::Status Open() override {
        open_ = true;
        return common::Ok();
    }
    common::Result<sesn::AcceptedSesn> RxAccept() override { return common::Error("no accept"); }
    common::Result<Bytes> RxCoap() override { return common::Error("no coap"); }
    common::Result<Bytes> RxDlt() override { return common::Error("no log"); }
    void RxDltSesn() override {}
    common::Status TxDlt(std::span<const std::uint8_t>) override { return common::Ok(); }

    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg, std::chrono::milliseconds) override {
        return txvr_.TxRxMgmt(txFn(), msg, kMtu, std::chrono::milliseconds(0));
    }
    common::Status TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                 std::shared_ptr<common::Chan<common::Error>> errc) override {
        return txvr_.TxRxMgmtAsync(txFn(), msg, kMtu, std::chrono::milliseconds(0), std::move(rspc),
                                   std::move(errc));
    }

private:
    static constexpr std::size_t kMtu = 512 * 3 / 4;  // the serial session's

    mgmt::TxFn txFn() {
        return [this](std::span<const std::uint8_t> bytes) -> common::Status {
            auto answers = device_.Answer(bytes);
            if (!answers.Ok()) return answers.Err();
            for (const Bytes& a : *answers) txvr_.DispatchNmpRsp(a);
            return common::Ok();
        };
    }

    Device device_;
    mgmt::Transceiver txvr_;
    std::atomic<bool> open_{false};
};

std::filesystem::path WorkDir() {
    static const auto dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("device-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// A firmware image of 600 bytes (three blocks) as Intel HEX.
std::string ImageFile() {
    const auto path = WorkDir() / "image.hex";
    std::ofstream f(path);
    const std::uint32_t base = 0x8000;
    f << ":020000040000FA\n";
    for (std::uint32_t off = 0; off < 600; off += 16) {
        const std::uint32_t n = std::min<std::uint32_t>(16, 600 - off);
        const std::uint32_t addr = base + off;
        unsigned sum = n + (addr >> 8) + (addr & 0xFF);
        char line[64];
        std::snprintf(line, sizeof line, ":%02X%04X00", n, addr & 0xFFFF);
        f << line;
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned b = (off + i) * 13 & 0xFF;
            sum += b;
            std::snprintf(line, sizeof line, "%02X", b);
            f << line;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        f << line;
    }
    f << ":00000001FF\n";
    return path.string();
}

// The device link with the service's capabilities on it, as the facade wires them, on a
// session the fuzzer attaches: every request of the GUI and the typed calls reach them directly.
struct Rooms {
    explicit Rooms(const amp::AmpSettings& s) : link(s), caps(link, s) {}

    amp::link::DeviceLink link;
    amp::Capabilities caps;
};

Rooms& Link() {
    static Rooms* rooms = [] {
        common::SetConsoleSink([](std::string_view) {});
        nmxutil::SetConsoleSink([](std::string_view) {});
        // The parameter codec traces to standard output; libFuzzer reports on standard error.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        amp::AmpSettings s = fuzzsupport::OfflineSettings(WorkDir());
        s.defaultEqFile = WorkDir() / "DefaultEQ.hex";
        auto* r = new Rooms(s);  // lives as long as the process
        (void)r->link.LoadConfig();
        r->caps.liveTuner.Start();
        // No pauses for the device's restarts; answers never wait anyway.
        r->caps.images.Updater().SetTiming(
            amp::update::UpdateTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
        r->caps.liveTuner.LiveTune().Flash.SetWait(std::chrono::milliseconds(1));
        return r;
    }();
    return *rooms;
}

// A number argument of a request: mostly small (channels, presets, modes), sometimes an edge.
std::int64_t Arg(Stream& in) {
    const std::uint8_t k = in.Byte();
    if (k < 224) return k % 16;
    return kEdges[k % std::size(kEdges)];
}

// A SerialRead or SerialWrite request: the command byte, then the payload.
Bytes Payload(std::uint8_t command, const std::string& text) {
    Bytes r{command};
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

// Waits (bounded) for the background jobs to end; a job that does not is wedged.
void WaitForJobs(Rooms& amp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::string q = amp.caps.scenes.SceneReadStatusQuery({});
        const bool sceneDone = [&] {
            auto done = q.find("\"donetasks\":");
            auto num = q.find("\"numtasks\":");
            if (done == std::string::npos || num == std::string::npos) return true;
            // A read that a takeover of the link stopped says why and does no more.
            if (q.find("\"err\":") != std::string::npos) return true;
            return std::atoll(q.c_str() + done + 12) >= std::atoll(q.c_str() + num + 11);
        }();
        if (sceneDone && !amp.caps.images.Updater().Running()) return;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a background job did not end: %s\n", q.c_str());
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A request of the GUI: how it reaches the service, its command byte, and its payload (for a
// module request, the whole text), whose %lld placeholders take numbers from the input.
enum class Via { Read, Write, Module };
struct Request {
    Via via;
    std::uint8_t command;
    const char* pattern;
};

// clang-format off
constexpr Request kRequests[] = {
    {Via::Read, kParameterSet, ""},
    {Via::Read, kTunePreset, R"({"method":"preset","type":"read","body":{"preset":%lld}})"},
    {Via::Read, kClipStatus, ""},
    {Via::Read, kEqWrite, R"({"method":"data","type":"write","body":{"InputGain":[{"ch":%lld,"gain":-6}],"OutputGain":[{"ch":%lld,"gain":3}]}})"},
    {Via::Read, kDspChannelCfg, R"({"method":"set","type":"write","body":{"output":%lld,"input":%lld}})"},
    {Via::Read, kImageManage, R"({"method":"session","type":"read"})"},
    {Via::Read, kImageManage, R"({"method":"session","type":"write","body":{"session":%lld}})"},
    {Via::Read, kImageManage, R"({"method":"erase","type":"write","body":{"address":%lld,"length":%lld}})"},
    {Via::Read, kImageManage, R"({"method":"data","type":"write","body":{"address":%lld,"length":%lld,"offset":%lld,"data":[1,2,3,4]}})"},
    {Via::Read, kImageManage, R"({"method":"data","type":"read","body":{"address":%lld,"length":%lld,"offset":%lld}})"},
    {Via::Read, kImageManage, R"({"method":"active","type":"write","body":{"address":%lld,"length":%lld,"crc":%lld}})"},
    {Via::Read, kImageManage, R"({"method":"updateStatus","type":"read"})"},
    {Via::Read, kImageManage, R"({"method":"updateCancel","type":"write"})"},
    {Via::Read, kSmsManage, R"({"method":"info","type":"read"})"},
    {Via::Read, kPasswordManage, R"({"method":"set","type":"write","body":{"addr":%lld,"len":%lld,"password":"1234"}})"},
    {Via::Read, kPasswordManage, R"({"method":"get","type":"read","body":{"addr":%lld,"len":%lld}})"},
    {Via::Read, kPasswordManage, R"({"method":"erase","type":"write","body":{"addr":%lld,"len":%lld}})"},
    {Via::Read, kMute, R"({"method":"set","type":"write","body":{"mute":%lld}})"},
    {Via::Read, kReset, R"({"method":"set","type":"write","body":{}})"},
    {Via::Read, kPreset2, R"({"method":"presetAll","type":"read"})"},
    {Via::Read, kPreset2, R"({"method":"presetAllParam","type":"read"})"},
    {Via::Read, kPreset2, R"({"method":"preset","type":"read","body":{"preset":%lld}})"},
    {Via::Read, kSceneManage, R"({"method":"start","type":"read"})"},
    {Via::Read, kSceneManage, R"({"method":"query","type":"read"})"},
    {Via::Read, kSceneManage, R"({"method":"dataget","type":"read"})"},
    {Via::Read, kSceneManage, R"({"method":"restore","type":"write"})"},
    {Via::Read, kSceneManage, R"({"method":"set","type":"write","body":{"addr":%lld,"data":"A B C D E F"}})"},
    {Via::Read, kSceneManage, R"({"method":"erase","type":"write","body":{"addr":%lld,"len":%lld}})"},
    {Via::Read, kOvraManage, R"({"method":"version","type":"read","body":{}})"},
    {Via::Write, kDeviceLogLevel, R"({"level":%lld})"},
    {Via::Module, 0, R"({"module":"gain","method":"get","type":"read","body":{"channel":%lld}})"},
    {Via::Module, 0, R"({"module":"gain","method":"set","type":"write","body":{"channel":%lld,"param":{"gain":-6,"mute":0,"invert":1,"spkPos":0,"spkType":0}}})"},
    {Via::Module, 0, R"({"module":"mixer2","method":"set","type":"write","body":{"channel":%lld,"param":[0,1,0,0]}})"},
    {Via::Module, 0, R"({"module":"eq","method":"set","type":"write","body":{"channel":%lld,"param":[{"type":1,"freq":1000,"q":0.7,"gain":3}]}})"},
};
// clang-format on

std::string FromPattern(const char* pattern, Stream& in) {
    std::string text;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (std::strncmp(p, "%lld", 4) == 0) {
            text += std::to_string(Arg(in));
            p += 3;
        } else {
            text += *p;
        }
    }
    return text;
}

void Send(Rooms& amp, const Request& request, Stream& in) {
    const std::string payload = FromPattern(request.pattern, in);
    switch (request.via) {
        case Via::Read:
            (void)amp.caps.bridge.AmpReadData(Payload(request.command, payload));
            break;
        case Via::Write:
            (void)amp.caps.bridge.AmpWriteData(Payload(request.command, payload));
            break;
        case Via::Module:
            (void)amp.caps.bridge.AmpReqRes(payload);
            break;
    }
}

// The operations that are more than a request text: a file, a name, bytes, typed calls.
using Operation = void (*)(Rooms&, Stream&, const std::string& image);

std::uint32_t U32Arg(Stream& in) { return static_cast<std::uint32_t>(Arg(in)); }
std::int32_t I32Arg(Stream& in) { return static_cast<std::int32_t>(Arg(in)); }

constexpr Operation kOperations[] = {
    [](Rooms& amp, Stream&, const std::string& image) {
        (void)amp.caps.bridge.AmpReadData(Payload(
            kImageManage,
            R"({"method":"updateStart","type":"write","body":{"file":")" + image + R"("}})"));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        static const char* const kActions[] = {"call", "store", "delete", "rename"};
        const std::int64_t preset = Arg(in);
        const char* action = kActions[in.Byte() % 4];
        const std::string name = in.Text(in.Byte() % 24);
        std::string body = R"({"method":"preset","type":"write","body":{"preset":)" +
                           std::to_string(preset) + R"(,"name":")";
        for (char c : name)
            body += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
        body += R"(","action":")" + std::string(action) + R"("}})";
        (void)amp.caps.bridge.AmpReadData(Payload(kPreset2, body));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        const auto address = U32Arg(in);
        (void)amp.caps.transfer.AmpTuneEQMultiRead(address, U32Arg(in));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        const auto address = U32Arg(in);
        (void)amp.caps.transfer.AmpTuneEQRead(address, U32Arg(in));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        const auto address = U32Arg(in);
        const Bytes data = in.Take(in.U16() % 1024);
        (void)amp.caps.transfer.AmpTuneEQMultiWrite(address, data);
    },
    [](Rooms& amp, Stream&, const std::string&) { (void)amp.caps.presets.PresetList(); },
    [](Rooms& amp, Stream& in, const std::string&) {
        const auto mode = I32Arg(in);
        (void)amp.caps.tuneMode.AmpTuneMode(mode, I32Arg(in));
    },
    [](Rooms& amp, Stream&, const std::string&) { (void)amp.caps.tuneMode.AmpTuneCliperStatus(); },
    [](Rooms& amp, Stream& in, const std::string&) {
        (void)amp.caps.images.ImageModeSet(static_cast<int>(Arg(in)), std::chrono::milliseconds(0));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        const auto address = U32Arg(in);
        const auto length = U32Arg(in);
        const auto offset = U32Arg(in);
        (void)amp.caps.images.ImageDataWriteFunc(address, length, offset, in.Take(in.Byte()));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        (void)amp.caps.scenes.AmpScenePresetNameWrite(in.Text(in.Byte()));
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        amp::livetune::Biquads b;
        b.Channel = I32Arg(in);
        b.Len = static_cast<std::int32_t>(in.Byte() % 4);
        for (std::int32_t i = 0; i < b.Len; ++i)
            b.Biquad.push_back(amp::livetune::Biquad{i, 1000, 3.0f, 0.7f, 1});
        (void)amp.caps.liveTuner.AmpTuningBiquadsSend(b.Channel, b);
    },
    [](Rooms& amp, Stream& in, const std::string&) {
        (void)amp.caps.modules.SrvGainRead(R"({"channel":)" + std::to_string(Arg(in)) + "}");
    },
};

// One operation chosen by the input: a request, another operation, or a pause that lets the
// background jobs run on without the driver.
void RunOperation(Rooms& amp, Stream& in, const std::string& image) {
    constexpr std::size_t kRequestCount = std::size(kRequests);
    const std::size_t op = in.Byte() % (kRequestCount + std::size(kOperations) + 1);
    if (op < kRequestCount) {
        Send(amp, kRequests[op], in);
    } else if (op < kRequestCount + std::size(kOperations)) {
        kOperations[op - kRequestCount](amp, in, image);
    } else {
        WaitForJobs(amp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rooms& amp = Link();
    static const std::string image = ImageFile();
    auto in = std::make_shared<Stream>(data, size);
    auto session = std::make_shared<FakeSesn>(in);
    (void)session->Open();
    amp.link.AttachSession(session);
    // A bounded number of operations: each consumes at least its operation byte.
    for (int i = 0; i < 64 && !in->Done(); ++i) RunOperation(amp, *in, image);
    WaitForJobs(amp);
    (void)amp.link.Stop();
    return 0;
}
