#include "ampsim/Simulator.h"

#include <algorithm>
#include <thread>

#include "ampsim/Record.h"
#include "nmserial/FrameReader.h"

namespace ampsim {

namespace {

constexpr std::uint16_t kLogGroup = 67;

using Clock = std::chrono::steady_clock;

// The device's end of the line seen through a UART of the given speed: a byte is
// handed to the reader, or leaves the writer, only after the 10 bit times it takes on the
// line, one byte after the other in each direction.
//
// Threads: one reader and the writers (serialised by the simulator's write lock) use it at
// once; each direction's clock is touched by its own side only.
class PacedPort final : public platform::SerialPort {
public:
    PacedPort(platform::SerialPort& port, int baud)
        : port_(port),
          byteTime_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(10.0 / baud))) {}

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override {
        // Small reads keep each wait short and the bytes flowing as on a real line.
        auto n = port_.Read(buf.first(std::min(buf.size(), kSlice)), timeout);
        if (n && *n > 0) std::this_thread::sleep_until(advance(rxFree_, *n));
        return n;
    }

    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), kSlice);
            std::this_thread::sleep_until(advance(txFree_, n));
            if (auto st = port_.Write(data.first(n), timeout); !st) return st;
            data = data.subspan(n);
        }
        return common::Ok();
    }

    common::Status Close() override { return port_.Close(); }
    const std::string& Name() const override { return port_.Name(); }

private:
    static constexpr std::size_t kSlice = 32;

    // When the line finishes `n` more bytes: right after the bytes before them if the line
    // is still busy, else from now. A late wake-up of a few hundred microseconds counts as
    // busy, so that sleep overshoot does not add up over a long frame.
    Clock::time_point advance(Clock::time_point& free, std::size_t n) const {
        const auto now = Clock::now();
        const auto base = now - free < std::chrono::microseconds(300) ? free : now;
        free = base + byteTime_ * static_cast<long>(n);
        return free;
    }

    platform::SerialPort& port_;
    const Clock::duration byteTime_;
    Clock::time_point rxFree_{};  // reader's side only
    Clock::time_point txFree_{};  // writers' side only, under the write lock
};

LineEvent eventOf(std::span<const std::uint8_t> msg, bool fromHost) {
    return LineEvent{fromHost, msg[0], static_cast<std::uint16_t>(msg[4] | (msg[5] << 8)), msg[6],
                     msg[7]};
}

}  // namespace

common::Result<std::unique_ptr<Simulator>> Simulator::Start(SimOptions options,
                                                            std::unique_ptr<Responder> responder) {
    auto pty = platform::PseudoTerminal::Open();
    if (!pty) return pty.Err();
    std::unique_ptr<Simulator> sim(
        new Simulator(std::move(options), std::move(responder), std::move(pty).Value(), nullptr));
    sim->startThreads();
    return sim;
}

std::unique_ptr<Simulator> Simulator::StartInMemory(SimOptions options,
                                                    std::unique_ptr<Responder> responder,
                                                    std::string portName) {
    auto line = platform::MemorySerialLine::Create(std::move(portName));
    std::unique_ptr<Simulator> sim(
        new Simulator(std::move(options), std::move(responder), nullptr, std::move(line)));
    sim->startThreads();
    return sim;
}

void Simulator::startThreads() {
    reader_ = std::jthread([this](std::stop_token st) { readLoop(st); });
    logger_ = std::jthread([this](std::stop_token st) { logLoop(st); });
}

Simulator::Simulator(SimOptions options, std::unique_ptr<Responder> responder,
                     std::unique_ptr<platform::PseudoTerminal> pty,
                     std::shared_ptr<platform::MemorySerialLine> memory)
    : pty_(std::move(pty)),
      memory_(std::move(memory)),
      device_(pty_ ? pty_->Master() : memory_->DeviceEnd()),
      hostPort_(pty_ ? pty_->SlavePath() : memory_->Name()),
      line_(options.Baud > 0 ? std::make_unique<PacedPort>(device_, options.Baud) : nullptr),
      responder_(std::move(responder)),
      linePause_(options.LinePause),
      replyDelay_(options.ReplyDelay),
      faults_(options.faults),
      logRate_(options.LogRate) {}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
    reader_.request_stop();
    logger_.request_stop();
    (void)device_.Close();  // wakes the reader and any write in progress
    if (reader_.joinable()) reader_.join();
    if (logger_.joinable()) logger_.join();
}

void Simulator::Unplug() {
    {
        std::lock_guard lk(mu_);
        if (unplugged_) return;
        unplugged_ = true;
    }
    cv_.notify_all();
    // Closing wakes a read or write in progress; the other side then sees the line hang up.
    (void)device_.Close();
}

bool Simulator::Unplugged() const {
    std::lock_guard lk(mu_);
    return unplugged_;
}

void Simulator::SetFaults(const Faults& faults) {
    std::lock_guard lk(mu_);
    faults_ = faults;
}

Faults Simulator::GetFaults() const {
    std::lock_guard lk(mu_);
    return faults_;
}

void Simulator::SetLogRate(double perSecond) {
    {
        std::lock_guard lk(mu_);
        logRate_ = perSecond;
    }
    cv_.notify_all();
}

std::vector<LineEvent> Simulator::Events() const {
    std::lock_guard lk(mu_);
    return events_;
}

void Simulator::ClearEvents() {
    std::lock_guard lk(mu_);
    std::vector<LineEvent>().swap(events_);
}

int Simulator::FrameErrors() const {
    std::lock_guard lk(mu_);
    return frameErrors_;
}

int Simulator::LogFramesSent() const {
    std::lock_guard lk(mu_);
    return logFrames_;
}

void Simulator::readLoop(std::stop_token stop) {
    nmserial::FrameReader reader(line());
    while (!stop.stop_requested()) {
        auto msg = reader.Rx();
        if (msg) {
            handle(*msg);
            continue;
        }
        if (msg.Err().Is(common::ErrorKind::InvalidArgument)) {
            std::lock_guard lk(mu_);
            ++frameErrors_;
            continue;
        }
        // The port failed or ended: rest instead of spinning until stopped; an unplugged line
        // never comes back, so rest until Stop.
        std::unique_lock lk(mu_);
        if (unplugged_)
            cv_.wait(lk, stop, [] { return false; });
        else
            cv_.wait_for(lk, stop, std::chrono::milliseconds(100), [] { return false; });
    }
}

void Simulator::handle(const Bytes& request) {
    if (request.size() < 8) return;
    Faults faults;
    {
        std::lock_guard lk(mu_);
        AppendBounded(events_, eventOf(request, true), kEventKeep);
        ++requests_;
        if (unplugged_) return;
        faults = faults_;
        if (faults.Silent) return;
        if (faults.StopAfter >= 0 && requests_ > faults.StopAfter) return;
        if (faults.AnswerSecondSending) {
            auto it = std::find(seenOnce_.begin(), seenOnce_.end(), request);
            if (it == seenOnce_.end()) {
                AppendBounded(seenOnce_, request);
                return;
            }
            seenOnce_.erase(it);
        }
    }
    auto answer = responder_->Answer(request, faults);
    if (!answer || answer->size() < 8) return;
    auto delay = replyDelay_;
    {
        // A late answer: the reader holds it back, so requests sent meanwhile queue up in the
        // line behind it, as with a device that is busy for a while.
        std::lock_guard lk(mu_);
        if (faults_.LateAnswers != 0) {
            delay += std::chrono::milliseconds(faults_.LateByMs);
            if (faults_.LateAnswers > 0) --faults_.LateAnswers;
        }
    }
    if (delay.count() > 0) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, reader_.get_stop_token(), delay, [] { return false; });
    }
    (void)sendFrame(*answer, eventOf(*answer, false));
    if (faults.DuplicateAnswers) (void)sendFrame(*answer, eventOf(*answer, false));
}

common::Status Simulator::sendFrame(std::span<const std::uint8_t> msg,
                                    std::optional<LineEvent> event) {
    std::lock_guard wlk(writeMu_);
    bool corrupt = false;
    bool noise = false;
    {
        std::lock_guard lk(mu_);
        noise = faults_.Noise;
        if (faults_.CorruptCrc != 0) {
            corrupt = true;
            if (faults_.CorruptCrc > 0) --faults_.CorruptCrc;
        }
        if (event) AppendBounded(events_, *event, kEventKeep);
    }
    auto& port = line();
    const auto kWriteBound = std::chrono::milliseconds(1000);
    auto raw = [&](std::span<const std::uint8_t> b) { return port.Write(b, kWriteBound); };
    auto text = [&](std::string_view s) {
        return raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    if (noise) {
        if (auto st = text("[boot] dsp core ready, 0 errors\r\n"); !st) return st;
    }
    nmserial::WriteFn write = [&](std::span<const std::uint8_t> b) -> common::Status {
        if (noise && b.size() == 1 && b[0] == '\n') return text("\r\n");
        if (noise && b.size() == 2 && (b[0] == 0x09 || b[0] == 0x14)) {
            if (auto st = text("\r"); !st) return st;
        }
        return raw(b);
    };
    auto pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto frame = nmserial::EncodeFrame(msg);
    if (corrupt) frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0x5A);
    return nmserial::WriteFrameLines(frame, write, pause, linePause_);
}

common::Status Simulator::SendLog(std::string_view text) {
    Bytes msg;
    std::uint8_t seq;
    {
        std::lock_guard lk(mu_);
        seq = logSeq_++;
        ++logFrames_;
    }
    // Header (write op, group 67), six bytes of stream information, then the text.
    const auto len = static_cast<std::uint16_t>(6 + text.size());
    msg = {2,
           0,
           static_cast<std::uint8_t>(len & 0xFF),
           static_cast<std::uint8_t>(len >> 8),
           static_cast<std::uint8_t>(kLogGroup & 0xFF),
           static_cast<std::uint8_t>(kLogGroup >> 8),
           seq,
           0};
    msg.insert(msg.end(), {0, 1, 0, 0, 0, 0});
    msg.insert(msg.end(), text.begin(), text.end());
    return sendFrame(msg, std::nullopt);
}

void Simulator::logLoop(std::stop_token stop) {
    std::unique_lock lk(mu_);
    auto next = std::chrono::steady_clock::now();
    int n = 0;
    while (!stop.stop_requested()) {
        if (logRate_ <= 0) {
            // Nothing to send: sleep until the rate changes or the simulator stops.
            cv_.wait(lk, stop, [&] { return logRate_ > 0; });
            next = std::chrono::steady_clock::now();
            continue;
        }
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / logRate_));
        next += period;
        const double rate = logRate_;
        if (cv_.wait_until(lk, stop, next, [&] { return logRate_ != rate; })) {
            next = std::chrono::steady_clock::now();
            continue;
        }
        if (stop.stop_requested()) break;
        lk.unlock();
        // A device log line ends with its line break, so that the stream reads as lines.
        (void)SendLog("log line " + std::to_string(n++) +
                      ": temperature 41 C, all channels ok\r\n");
        lk.lock();
    }
}

}  // namespace ampsim
