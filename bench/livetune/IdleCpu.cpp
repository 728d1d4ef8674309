// The service's CPU time while idle with the link open: the service in process with the
// simulated amplifier, the link opened, then IDLE_SECONDS (default 60) of nothing. Prints the
// process's CPU time in clock ticks (utime + stime of /proc/self/stat) and microseconds
// (getrusage), once with the watchdog checking every 3 s and once with the watchdog held off,
// so that what the checks cost is told apart from anything else.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "LiveStack.h"

namespace {

long ticks() {
    std::ifstream f("/proc/self/stat");
    std::string line;
    std::getline(f, line);
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

long cpuMicros() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// CPU time per thread in nanoseconds (the first field of schedstat), by thread id, with the
// thread's name.
std::map<std::string, std::pair<std::string, long long>> threadTimes() {
    std::map<std::string, std::pair<std::string, long long>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm"), sched(e.path() / "schedstat");
        std::string name;
        long long ns = 0;
        std::getline(comm, name);
        sched >> ns;
        out[e.path().filename().string()] = {name, ns};
    }
    return out;
}

int measure(const char* label, std::chrono::milliseconds watchdog, int seconds) {
    livebench::LiveStack stack(watchdog);
    if (!stack.opened) {
        std::fprintf(stderr, "%s: the link did not open\n", label);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the open settle
    const auto threads0 = threadTimes();
    const long t0 = ticks(), u0 = cpuMicros();
    const auto events0 = stack.sim->Events().size();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long t1 = ticks(), u1 = cpuMicros();
    const auto threads1 = threadTimes();
    const auto exchanges = (stack.sim->Events().size() - events0) / 2;
    std::printf("%-28s %3d s idle: %ld ticks (%ld Hz), %ld us CPU, %zu device exchanges\n", label,
                seconds, t1 - t0, sysconf(_SC_CLK_TCK), u1 - u0, exchanges);
    for (const auto& [tid, now] : threads1) {
        const auto before = threads0.find(tid);
        const long long ns = now.second - (before == threads0.end() ? 0 : before->second.second);
        if (ns > 0 || now.first == "livetune")
            std::printf("    thread %-8s %-16s %8lld us\n", tid.c_str(), now.first.c_str(),
                        ns / 1000);
    }
    return 0;
}

}  // namespace

int main() {
    int seconds = 60;
    if (const char* s = std::getenv("IDLE_SECONDS"); s && *s) seconds = std::atoi(s);
    int rc = measure("watchdog every 3 s", std::chrono::seconds(3), seconds);
    rc |= measure("watchdog held off", std::chrono::hours(24), seconds);
    return rc;
}
