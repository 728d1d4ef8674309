#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ampsim/Faults.h"
#include "common/Result.h"
#include "nmserial/Frame.h"
#include "platform/MemorySerialLine.h"
#include "platform/PseudoTerminal.h"

namespace ampsim {

using Bytes = std::vector<std::uint8_t>;

/// The protocol half of the device: answers one received management message.
class Responder {
public:
    virtual ~Responder() = default;
    /// The answer to `request`, or nothing. Called on the simulator's reader thread only.
    virtual std::optional<Bytes> Answer(std::span<const std::uint8_t> request,
                                        const Faults& faults) = 0;
};

struct SimOptions {
    Faults faults;
    /// Device log frames (group 67) per second; 0 sends none.
    double LogRate = 0;
    /// Pause before each continuation line of a frame.
    std::chrono::milliseconds LinePause = nmserial::kLinePause;
    /// Time the device takes before it answers a request.
    std::chrono::milliseconds ReplyDelay{0};
    /// Paces the line like a UART at this many baud: every byte, in both directions, costs
    /// 10 bit times (start, 8 data bits, stop). 0 leaves the line unpaced.
    int Baud = 0;
};

/// How many line events the simulator keeps at least: the newest ones.
inline constexpr std::size_t kEventKeep = 16384;

/// What crossed the line, in order, for tests: a request received or an answer sent.
struct LineEvent {
    bool FromHost;  // true: a request the device received; false: an answer it sent
    std::uint8_t Op;
    std::uint16_t Group;
    std::uint8_t Seq;
    std::uint8_t Id;
};

/// The simulated amplifier on a serial line: a pseudo-terminal, whose slave side another
/// process opens (POSIX only), or a line in memory, whose host end the same program opens (every
/// system). Reads framed requests from the device's end, answers through a Responder, and sends
/// device log frames at a settable rate.
///
/// Threads: a reader thread (requests and answers) and a log thread, both owned here and
/// ended by Stop or the destructor. Every other operation may be called from any thread;
/// frames are written under writeMu_, so answers and log frames never interleave on the line.
class Simulator {
public:
    /// Opens a pseudo-terminal and starts serving it. Fails when none is available (always on
    /// Windows).
    static common::Result<std::unique_ptr<Simulator>> Start(SimOptions options,
                                                            std::unique_ptr<Responder> responder);
    /// Makes a line in memory named `portName` and starts serving its device end; a host opens
    /// the other end through MemoryLine(). Never fails.
    static std::unique_ptr<Simulator> StartInMemory(SimOptions options,
                                                    std::unique_ptr<Responder> responder,
                                                    std::string portName);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// The port a host opens: the pseudo-terminal's slave side, e.g. "/dev/pts/4", or the
    /// in-memory line's name.
    const std::string& SlavePath() const { return hostPort_; }
    /// The in-memory line, or null on a pseudo-terminal.
    std::shared_ptr<platform::MemorySerialLine> MemoryLine() const { return memory_; }

    void SetFaults(const Faults& faults);
    Faults GetFaults() const;
    /// Changes the log frame rate; 0 stops the log stream.
    void SetLogRate(double perSecond);

    /// Sends one device log frame carrying `text` now.
    common::Status SendLog(std::string_view text);

    /// The requests received and answers sent so far (the newest kEventKeep at least).
    std::vector<LineEvent> Events() const;
    /// Forgets the events so far and their memory (long runs that measure memory).
    void ClearEvents();
    /// Marked lines that did not make a good frame (bad base64 or CRC).
    int FrameErrors() const;
    int LogFramesSent() const;

    /// Ends both threads and closes the device's end of the line. Idempotent.
    void Stop();

    // ---- Unplugging: the cable pulled out while the host holds the port open. ----
    /// Closes the device's end of the line: the host's reads end and its writes fail, nothing
    /// more is read or answered, and the threads rest until Stop. Safe from any thread, also
    /// from a request handler on the reader thread. Idempotent. There is no plugging back in:
    /// a re-plugged adapter is a new simulator on a new line.
    void Unplug();
    bool Unplugged() const;

private:
    Simulator(SimOptions options, std::unique_ptr<Responder> responder,
              std::unique_ptr<platform::PseudoTerminal> pty,
              std::shared_ptr<platform::MemorySerialLine> memory);
    void startThreads();
    platform::SerialPort& line() { return line_ ? *line_ : device_; }
    void readLoop(std::stop_token stop);
    void logLoop(std::stop_token stop);
    void handle(const Bytes& request);
    common::Status sendFrame(std::span<const std::uint8_t> msg, std::optional<LineEvent> event);

    // One of the two lines is there; device_ is its device end (the pseudo-terminal's master).
    std::unique_ptr<platform::PseudoTerminal> pty_;
    std::shared_ptr<platform::MemorySerialLine> memory_;
    platform::SerialPort& device_;
    const std::string hostPort_;
    std::unique_ptr<platform::SerialPort> line_;  // device_ paced, when a baud is set
    std::unique_ptr<Responder> responder_;        // used by the reader thread only
    const std::chrono::milliseconds linePause_;
    const std::chrono::milliseconds replyDelay_;

    mutable std::mutex mu_;
    std::condition_variable_any cv_;  // wakes the log thread on rate changes and stop
    Faults faults_;                   // guarded by mu_
    double logRate_;                  // guarded by mu_
    std::vector<LineEvent> events_;   // guarded by mu_
    std::vector<Bytes> seenOnce_;     // guarded by mu_: requests ignored once
    int requests_ = 0;                // guarded by mu_
    int frameErrors_ = 0;             // guarded by mu_
    int logFrames_ = 0;               // guarded by mu_
    std::uint8_t logSeq_ = 0;         // guarded by mu_
    bool unplugged_ = false;          // guarded by mu_

    std::mutex writeMu_;  // held while one frame is written
    std::jthread reader_;
    std::jthread logger_;
};

}  // namespace ampsim
