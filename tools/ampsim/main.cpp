// ampsim: a simulated amplifier on a pseudo-terminal, for tests and for GUI work without a
// device at hand.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "platform/ThreadStack.h"

namespace {

constexpr const char* kAbout =
    "Simulates the amplifier on a pseudo-terminal: opens one, prints the path of its slave side\n"
    "on the first line of standard output, and answers the management protocol on it until\n"
    "SIGINT or SIGTERM. Open the printed path as the amplifier's serial port.";

// What the command line sets beyond the simulator's options.
struct Launch {
    // Options and flags are bound to these fields by reference and written while parse runs, so
    // the Launch must outlive the parse. A field whose option is absent keeps its initial value.
    ampsim::SimOptions sim;
    bool bootLoader = false;
    std::string link;
};

// How the device behaves from the start.
void addBehaviour(CLI::App& app, Launch& l) {
    app.add_flag("--silent", l.sim.faults.Silent, "answer nothing");
    app.add_flag("--second-sending", l.sim.faults.AnswerSecondSending,
                 "ignore the first sending of each request, answer its repetition");
    app.add_flag("--wrong-identity", l.sim.faults.WrongIdentity,
                 "report another identity to the version request");
    app.add_flag("--boot-loader", l.bootLoader,
                 "start in the boot loader, as an update cut short leaves the amplifier");
    app.add_flag("--boot-ignores-version", l.sim.faults.BootLoaderIgnoresVersion,
                 "in the boot loader, answer nothing to the version request");
    app.add_flag("--noise", l.sim.faults.Noise,
                 "console text before frames, CR LF line ends, stray CRs");
}

// The pace of the line and of the device log.
void addTiming(CLI::App& app, ampsim::SimOptions& sim) {
    app.add_option("--log-rate", sim.LogRate, "send N device log frames per second (0: none)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    // The number is read as a plain int and turned into milliseconds by the callback, which runs
    // only when the option is given; otherwise the default in SimOptions stands.
    app.add_option_function<int>(
           "--reply-delay", [&sim](int ms) { sim.ReplyDelay = std::chrono::milliseconds(ms); },
           "wait MS milliseconds before each answer (default 0)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option_function<int>(
           "--line-pause", [&sim](int ms) { sim.LinePause = std::chrono::milliseconds(ms); },
           "pause before each continuation line (default 20)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--baud", sim.Baud,
                   "pace the line like a UART at N baud, 10 bits a byte (default 0: unpaced)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
}

// "ADDR" or "ADDR:RC": the tune write chunk at ADDR is refused with RC (5 without one).
std::string parseRefuseWrite(const std::string& text, ampsim::Faults& faults) {
    const std::string_view sv = text;
    const auto colon = sv.find(':');
    // Accepts a number only when it fills the whole text: from_chars stops at the first foreign
    // character, so "12x" leaves p short of the end, and an empty text sets ec.
    auto whole = [](std::string_view s, long long& out) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size();
    };
    long long addr = 0, rc = 5;
    // "128:7" splits at index 3 into address 128 and rc 7; "128" has no colon, so substr takes
    // everything and rc stays 5; "128:" fails on its empty rc. The npos test must come before the
    // second substr, because npos + 1 wraps to 0 and would parse the address again as the rc.
    if (!whole(sv.substr(0, colon), addr) || addr < 0 ||
        (colon != sv.npos && !whole(sv.substr(colon + 1), rc)))
        return "needs an address and optionally :rc";
    // Both switches are set only once the whole text has parsed, so a rejected argument changes
    // neither.
    faults.RefuseTuneWriteAt = addr;
    faults.RefuseTuneRc = rc;
    return {};
}

// Lost frames, a cable pulled, and the refusals of single requests.
void addFaults(CLI::App& app, ampsim::Faults& faults) {
    app.add_option("--corrupt-crc", faults.CorruptCrc,
                   "send the next N frames with a wrong CRC (-1: every frame)")
        ->type_name("N")
        ->check(CLI::Range(-1, std::numeric_limits<int>::max()));
    // The check admits no negative number, so the default of -1 (never stop) is kept by leaving
    // the option out.
    app.add_option("--stop-after", faults.StopAfter,
                   "stop answering after N requests (an unplugged cable)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option_function<std::string>(
           "--refuse-write",
           [&faults](const std::string& text) {
               // An empty string means success; a reason is thrown as a validation error, which
               // leaves app.parse as a ParseError and reaches the catch in main.
               if (auto why = parseRefuseWrite(text, faults); !why.empty())
                   throw CLI::ValidationError("--refuse-write", why);
           },
           "refuse the tune write chunk at ADDR with RC (default 5)")
        ->type_name("ADDR[:RC]");
    // Maps each kind to the Faults field it sets. It is static because the callback below uses it
    // without capturing it, and runs during the parse, after this function has returned.
    static const std::map<std::string, std::int64_t ampsim::Faults::*> kRefusals = {
        {"preset-read", &ampsim::Faults::PresetReadRc},
        {"preset-write", &ampsim::Faults::PresetWriteRc},
        {"scene-write", &ampsim::Faults::SceneWriteRc},
        {"scene-erase", &ampsim::Faults::SceneEraseRc},
    };
    app.add_option_function<std::vector<std::string>>(
           "--refuse",
           [&faults](const std::vector<std::string>& kindAndRc) {
               // Indexes 0 and 1 exist because expected(2) makes the parser demand both words
               // before the callback runs.
               const auto kind = kRefusals.find(kindAndRc[0]);
               std::int64_t rc = 0;
               const std::string& text = kindAndRc[1];
               auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), rc);
               // The unknown kind is ruled out here, before the iterator is dereferenced below.
               // "scene-erase 9" passes and sets SceneEraseRc to 9.
               if (kind == kRefusals.end() || ec != std::errc() || p != text.data() + text.size())
                   throw CLI::ValidationError("--refuse", "needs a kind and an rc");
               faults.*(kind->second) = rc;
           },
           "refuse preset-read, preset-write, scene-write or scene-erase with RC")
        ->type_name("KIND RC")
        ->expected(2);
    app.add_option("--refuse-preset", faults.RefusePresetNumber,
                   "limit the preset refusals to preset N (1-6)")
        ->type_name("N");
}

// Blocks the stop signals in every thread started from now on, so that only the sigwait of
// the main thread sees them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the one that creates it, so this must run before the
    // simulator starts its threads. A blocked signal stays pending instead of ending the process,
    // so one that arrives during start-up is still picked up by sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace

// Returns 0 after a stop signal or a help request, 1 when the pseudo-terminal or the link cannot
// be made, and 2 for a bad command line.
int main(int argc, char** argv) {
    platform::SetUpThreadStacks();  // before any thread
    CLI::App app(kAbout, "ampsim");
    Launch launch;
    addBehaviour(app, launch);
    addTiming(app, launch.sim);
    addFaults(app, launch.sim.faults);
    app.add_option("--link", launch.link, "also make PATH a symbolic link to the slave side")
        ->type_name("PATH");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A help request also arrives as a ParseError, with exit code 0; the parser's various
        // error codes are all folded into 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    sigset_t stopSignals = blockStopSignals();
    // The boot loader state has to be set before the device is moved into the simulator, since
    // this pointer is null afterwards.
    auto device = std::make_unique<ampsim::Device>();
    if (launch.bootLoader)
        device->WithState([](ampsim::DeviceState& st) { st.StartInBootLoader(); });
    auto sim = ampsim::Simulator::Start(launch.sim, std::move(device));
    if (!sim) {
        std::fprintf(stderr, "ampsim: %s\n", sim.Err().Text().c_str());
        return 1;
    }
    const std::string path = (*sim)->SlavePath();
    const std::string& link = launch.link;
    if (!link.empty()) {
        // symlink fails when the name already exists, so a link left by an earlier run is removed
        // first. The result is ignored because a missing file is the normal case.
        std::remove(link.c_str());
        if (::symlink(path.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "ampsim: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // Printed only once the link exists, so a program that waits for this line can open either
    // path.
    std::printf("%s\n", path.c_str());
    // Standard output is buffered when it goes to a pipe; without the flush a waiting parent would
    // see no path while this process sleeps in sigwait.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    (*sim)->Stop();
    if (!link.empty()) std::remove(link.c_str());
    // Goes to standard error so that standard output carries just the path. The count is read
    // after Stop has ended the log thread, so it is final.
    std::fprintf(stderr, "ampsim: stopped by signal %d after %d log frames\n", sig,
                 (*sim)->LogFramesSent());
    return 0;
}
