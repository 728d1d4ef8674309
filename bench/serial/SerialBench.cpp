// Round trip of a version request through the serial transport to the simulated amplifier on a
// pseudo-terminal and back: the software overhead of the stack (a pseudo-terminal has no baud
// limit). Also the framing alone: a 200-byte tune read answer written as lines and read back,
// and the receiver's cost for a long run of continuation lines after a damaged first line.

#include <benchmark/benchmark.h>

#include <deque>

#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"
#include "nmserial/FrameReader.h"
#include "nmserial/SerialXport.h"
#include "nmxutil/Console.h"
#include "xact/Cmds.h"

namespace {

void BM_VersionRoundTripOverPty(benchmark::State& state) {
    auto quiet = nmxutil::SetConsoleSink([](std::string_view) {});
    auto sim = ampsim::Simulator::Start({}, std::make_unique<ampsim::Device>());
    if (!sim) {
        state.SkipWithError(sim.Err().Text().c_str());
        return;
    }
    nmserial::XportCfg cfg;
    cfg.DevPath = (*sim)->SlavePath();
    auto sx = std::make_shared<nmserial::SerialXport>(
        cfg, std::make_shared<platform::FixedPortLister>(platform::PortListing{}));
    if (!sx->Start()) {
        state.SkipWithError("transport did not start");
        return;
    }
    auto s = sx->BuildSesn(sesn::SesnCfg{});
    (void)(*s)->Open();
    for (auto _ : state) {
        xact::VersionReadCmd cmd;
        auto r = cmd.Run(**s);
        if (!r) {
            state.SkipWithError(r.Err().Text().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    (void)(*s)->Close();
    (void)sx->Stop();
    nmxutil::SetConsoleSink(quiet);
}
BENCHMARK(BM_VersionRoundTripOverPty)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// A port that hands back what was written to it.
class LoopPort : public platform::SerialPort {
public:
    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        if (data_.empty()) return common::Error(common::ErrorKind::Closed, "EOF");
        std::size_t n = std::min(buf.size(), data_.size());
        std::copy_n(data_.begin(), n, buf.begin());
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    common::Status Write(std::span<const std::uint8_t> d, std::chrono::milliseconds) override {
        data_.insert(data_.end(), d.begin(), d.end());
        return common::Ok();
    }
    common::Status Close() override { return common::Ok(); }
    const std::string& Name() const override { return name_; }

private:
    std::deque<std::uint8_t> data_;
    std::string name_ = "loop";
};

void BM_FrameWriteAndRead200ByteAnswer(benchmark::State& state) {
    std::vector<std::uint8_t> msg(8 + 230);  // a tune read answer with 200 data bytes
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    LoopPort port;
    nmserial::FrameReader reader(port);
    nmserial::WriteFn write = [&](std::span<const std::uint8_t> b) { return port.Write(b, {}); };
    for (auto _ : state) {
        (void)nmserial::WriteFrame(msg, write, [](auto) {}, {});
        auto got = reader.Rx();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_FrameWriteAndRead200ByteAnswer);

/// A port that hands out one prepared stream in reads of up to 4 KiB, as a serial driver does.
class StreamPort : public platform::SerialPort {
public:
    explicit StreamPort(const std::string& data) : data_(data) {}
    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        if (pos_ >= data_.size()) return common::Error(common::ErrorKind::Closed, "EOF");
        std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{4096}});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    common::Status Write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
        return common::Ok();
    }
    common::Status Close() override { return common::Ok(); }
    const std::string& Name() const override { return name_; }

private:
    const std::string& data_;
    std::size_t pos_ = 0;
    std::string name_ = "stream";
};

// A first line whose frame fails its CRC, then N full continuation lines (93 bytes each, the
// most a line carries), then one good frame: the time until the good frame is read. The
// receiver's cost per line must not depend on how many lines came before, so the time grows
// linearly with N.
void BM_ContinuationLinesAfterBadFirstLine(benchmark::State& state) {
    auto quiet = nmxutil::SetConsoleSink([](std::string_view) {});
    const auto lines = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> msg(89);  // a frame of one full line
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    auto bad = nmserial::EncodeFrame(msg);
    bad.back() ^= 0x5A;

    std::string stream = "\x09\x06" + nmserial::Base64Encode(bad) + "\n";
    const std::string fill(nmserial::kMaxLineChars, 'Q');
    for (std::size_t i = 0; i < lines; ++i) stream += "\x14\x04" + fill + "\n";
    nmserial::WriteFn append = [&](std::span<const std::uint8_t> b) {
        stream.append(b.begin(), b.end());
        return common::Ok();
    };
    (void)nmserial::WriteFrame(msg, append, [](auto) {}, {});

    for (auto _ : state) {
        StreamPort port(stream);
        nmserial::FrameReader reader(port);
        bool received = false;
        for (;;) {
            auto got = reader.Rx();
            if (got.Ok()) {
                received = *got == msg;
                break;
            }
            if (got.Err().Is(common::ErrorKind::Closed)) break;  // end of the stream
        }
        if (!received) {
            state.SkipWithError("the good frame after the damaged one was not received");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    nmxutil::SetConsoleSink(quiet);
}
BENCHMARK(BM_ContinuationLinesAfterBadFirstLine)
    ->Arg(1 << 10)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(32 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
