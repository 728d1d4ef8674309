// The serial receiver on arbitrary byte streams: line reader, frame reassembly, base64 and CRC,
// then the routing of every checked message to the protocol's dispatcher as the transport's
// receive task does it.
//
// Input: the first byte seeds the chunking (how the port hands the stream out: one byte at a
// time up to whole reads, as a USB adapter does under load); the rest is the stream. After it
// the port delivers a line feed and a valid two-line frame of a known message, then ends.
// Whatever came before, the receiver must hand that message out as its last one: a stream
// that makes it lose a good frame that follows is a fault.
//
// Also: base64 decoding of the raw stream, which must give back its own encoding.
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/Transceiver.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"
#include "nmserial/FrameReader.h"
#include "nmxutil/Console.h"
#include "nmxutil/Log.h"

namespace {

// A port that hands out the stream in the given chunk sizes, then ends its input.
class ChunkedPort : public platform::SerialPort {
public:
    ChunkedPort(std::vector<std::uint8_t> stream, std::uint8_t seed)
        : stream_(std::move(stream)), state_(seed) {}

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        if (pos_ == stream_.size()) return common::Error(common::ErrorKind::Closed, "EOF");
        std::size_t want = buf.size();
        if (state_ != 0) {  // seed 0: whole reads
            state_ = static_cast<std::uint8_t>(state_ * 37 + 11);
            want = std::min<std::size_t>(want, 1 + state_ % 97);
        }
        const std::size_t n = std::min(want, stream_.size() - pos_);
        std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    common::Status Write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
        return common::Ok();
    }
    common::Status Close() override { return common::Ok(); }
    const std::string& Name() const override { return name_; }

private:
    std::vector<std::uint8_t> stream_;
    std::size_t pos_ = 0;
    std::uint8_t state_;
    std::string name_ = "fuzz";
};

// A response of the device's identity group, long enough to need a continuation line.
std::vector<std::uint8_t> SentinelMessage() {
    std::vector<std::uint8_t> msg = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A, 0x00};
    for (int i = 0; i < 150; ++i) msg.push_back(static_cast<std::uint8_t>(i * 7));
    const auto body = msg.size() - 8;
    msg[2] = static_cast<std::uint8_t>(body & 0xFF);
    msg[3] = static_cast<std::uint8_t>(body >> 8);
    return msg;
}

std::vector<std::uint8_t> SentinelLines(const std::vector<std::uint8_t>& msg) {
    std::vector<std::uint8_t> out;
    const auto st = nmserial::WriteFrame(
        msg,
        [&](std::span<const std::uint8_t> b) {
            out.insert(out.end(), b.begin(), b.end());
            return common::Ok();
        },
        [](std::chrono::milliseconds) {}, std::chrono::milliseconds(0));
    if (!st.Ok()) std::abort();
    return out;
}

mgmt::Transceiver& Receiver() {
    static mgmt::Transceiver* txvr = [] {
        nmxutil::SetConsoleSink([](std::string_view) {});
        // Debug level, so that the dumps of every line (with their redaction) run too.
        auto& log = nmxutil::Log();
        log.sinks().clear();
        log.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        log.set_level(spdlog::level::debug);
        return new mgmt::Transceiver();  // lives as long as the process
    }();
    return *txvr;
}

void CheckBase64(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto decoded = nmserial::Base64Decode(text);
    if (decoded.Ok()) {
        auto again = nmserial::Base64Decode(nmserial::Base64Encode(*decoded));
        if (!again.Ok() || *again != *decoded) std::abort();
    }
    auto round = nmserial::Base64Decode(nmserial::Base64Encode(data));
    if (!round.Ok() || !std::equal(round->begin(), round->end(), data.begin(), data.end()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    mgmt::Transceiver& txvr = Receiver();
    static const std::vector<std::uint8_t> sentinel = SentinelMessage();
    static const std::vector<std::uint8_t> sentinelLines = SentinelLines(sentinel);

    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    CheckBase64(rest);

    std::vector<std::uint8_t> stream(rest.begin(), rest.end());
    stream.push_back(0x0A);
    stream.insert(stream.end(), sentinelLines.begin(), sentinelLines.end());
    ChunkedPort port(std::move(stream), data[0]);
    nmserial::FrameReader reader(port);

    std::vector<std::uint8_t> last;
    for (;;) {
        auto msg = reader.Rx();
        if (!msg) {
            if (msg.Err().Is(common::ErrorKind::Closed)) break;
            if (msg.Err().Is(common::ErrorKind::Io)) std::abort();  // no line is that long
            continue;                                               // base64 or CRC error
        }
        // As the receive task routes it: device log frames and responses.
        if (msg->size() >= 5 && (*msg)[4] == nmp::NMP_GROUP_DLT) {
            (void)txvr.ProcessDlt(*msg);
        } else if (msg->size() >= 7) {
            const std::uint8_t seq = (*msg)[6];
            auto listener = txvr.Dispatcher().AddListener(seq);
            txvr.DispatchNmpRsp(*msg);
            txvr.Dispatcher().RemoveListener(seq);
        } else {
            txvr.DispatchNmpRsp(*msg);
        }
        last = std::move(*msg);
    }
    if (last != sentinel) std::abort();  // the good frame after the stream was lost
    return 0;
}
