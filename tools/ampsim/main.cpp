// ampsim: a simulated amplifier on a pseudo-terminal, for tests and for GUI work without a
// device at hand.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "platform/ThreadStack.h"

namespace {

constexpr const char* kUsage = R"(Usage: ampsim [options]

Simulates the amplifier on a pseudo-terminal: opens one, prints the path of its slave side on
the first line of standard output, and answers the management protocol on it until SIGINT or
SIGTERM. Open the printed path as the amplifier's serial port.

Options:
  --log-rate N        send N device log frames per second (default 0: none)
  --silent            answer nothing
  --second-sending    ignore the first sending of each request, answer its repetition
  --wrong-identity    report another identity to the version request
  --boot-loader       start in the boot loader, as an update cut short leaves the amplifier
  --boot-ignores-version  in the boot loader, answer nothing to the version request
  --corrupt-crc N     send the next N frames with a wrong CRC (-1: every frame)
  --noise             console text before frames, CR LF line ends, stray CRs
  --stop-after N      stop answering after N requests (an unplugged cable)
  --reply-delay MS    wait MS milliseconds before each answer (default 0)
  --line-pause MS     pause before each continuation line (default 20)
  --baud N            pace the line like a UART at N baud, 10 bits a byte (default 0: unpaced)
  --refuse-write ADDR[:RC]  refuse the tune write chunk at ADDR with RC (default 5)
  --refuse KIND RC    refuse preset-read, preset-write, scene-write or scene-erase with RC
  --refuse-preset N   limit the preset refusals to preset N (1-6)
  --link PATH         also make PATH a symbolic link to the slave side
  -h, --help          show this text
)";

bool parseInt(std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end != s.c_str() && *end == '\0' && out >= 0;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "ampsim: %s\n\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    platform::SetUpThreadStacks();  // before any thread
    ampsim::SimOptions opts;
    std::string link;
    bool bootLoader = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        int n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--silent") {
            opts.faults.Silent = true;
        } else if (a == "--second-sending") {
            opts.faults.AnswerSecondSending = true;
        } else if (a == "--wrong-identity") {
            opts.faults.WrongIdentity = true;
        } else if (a == "--boot-loader") {
            bootLoader = true;
        } else if (a == "--boot-ignores-version") {
            opts.faults.BootLoaderIgnoresVersion = true;
        } else if (a == "--noise") {
            opts.faults.Noise = true;
        } else if (a == "--log-rate") {
            const char* v = value("--log-rate");
            if (!v || !parseDouble(v, opts.LogRate))
                return usageError("--log-rate needs a number >= 0");
        } else if (a == "--corrupt-crc") {
            const char* v = value("--corrupt-crc");
            if (!v || !parseInt(v, opts.faults.CorruptCrc) || opts.faults.CorruptCrc < -1)
                return usageError("--corrupt-crc needs a count or -1");
        } else if (a == "--stop-after") {
            const char* v = value("--stop-after");
            if (!v || !parseInt(v, opts.faults.StopAfter) || opts.faults.StopAfter < 0)
                return usageError("--stop-after needs a count >= 0");
        } else if (a == "--reply-delay" || a == "--line-pause") {
            const char* v = value(a.c_str());
            if (!v || !parseInt(v, n) || n < 0) return usageError(a + " needs milliseconds >= 0");
            (a == "--reply-delay" ? opts.ReplyDelay : opts.LinePause) =
                std::chrono::milliseconds(n);
        } else if (a == "--baud") {
            const char* v = value("--baud");
            if (!v || !parseInt(v, opts.Baud) || opts.Baud < 0)
                return usageError("--baud needs a rate >= 0");
        } else if (a == "--refuse-write") {
            const char* v = value("--refuse-write");
            std::string_view sv = v ? v : "";
            const auto colon = sv.find(':');
            int addr = 0, rc = 5;
            if (!v || !parseInt(sv.substr(0, colon), addr) || addr < 0 ||
                (colon != sv.npos && !parseInt(sv.substr(colon + 1), rc)))
                return usageError("--refuse-write needs an address and optionally :rc");
            opts.faults.RefuseTuneWriteAt = addr;
            opts.faults.RefuseTuneRc = rc;
        } else if (a == "--refuse") {
            // Presets and scenes: refuse one kind of request with a chosen rc.
            const char* kind = value("--refuse");
            const char* v = kind ? value("--refuse") : nullptr;
            const std::string k = kind ? kind : "";
            std::int64_t* target = k == "preset-read"    ? &opts.faults.PresetReadRc
                                   : k == "preset-write" ? &opts.faults.PresetWriteRc
                                   : k == "scene-write"  ? &opts.faults.SceneWriteRc
                                   : k == "scene-erase"  ? &opts.faults.SceneEraseRc
                                                         : nullptr;
            if (!target || !v || !parseInt(v, n))
                return usageError("--refuse needs a kind and an rc");
            *target = n;
        } else if (a == "--refuse-preset") {
            const char* v = value("--refuse-preset");
            if (!v || !parseInt(v, opts.faults.RefusePresetNumber))
                return usageError("--refuse-preset needs a preset number");
        } else if (a == "--link") {
            const char* v = value("--link");
            if (!v) return usageError("--link needs a path");
            link = v;
        } else {
            return usageError("unknown option " + a);
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto device = std::make_unique<ampsim::Device>();
    if (bootLoader) device->WithState([](ampsim::DeviceState& st) { st.StartInBootLoader(); });
    auto sim = ampsim::Simulator::Start(opts, std::move(device));
    if (!sim) {
        std::fprintf(stderr, "ampsim: %s\n", sim.Err().Text().c_str());
        return 1;
    }
    const std::string path = (*sim)->SlavePath();
    if (!link.empty()) {
        std::remove(link.c_str());
        if (::symlink(path.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "ampsim: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    (*sim)->Stop();
    if (!link.empty()) std::remove(link.c_str());
    std::fprintf(stderr, "ampsim: stopped by signal %d after %d log frames\n", sig,
                 (*sim)->LogFramesSent());
    return 0;
}
