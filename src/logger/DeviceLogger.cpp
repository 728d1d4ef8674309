/*
 * Builds an spdlog logger with two sinks, one writing to a rotating file and one to a stream. A
 * message first has to pass the logger's level, then each sink's own; a sink that accepts it turns
 * it into text with TextLine and hands that to its writer callback. Because the sinks format the
 * line themselves, an spdlog pattern set on them has no effect.
 */
#include "logger/DeviceLogger.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <ctime>
#include <mutex>
#include <string>

#include "common/LocalTime.h"

namespace logger {
namespace {

// Folds spdlog's levels into four names: trace shares the debug name, and critical falls to the
// default and reads as error.
std::string_view levelName(spdlog::level::level_enum level, bool upper) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return upper ? "DEBUG" : "debug";
        case spdlog::level::info:
            return upper ? "INFO" : "info";
        case spdlog::level::warn:
            return upper ? "WARN" : "warn";
        default:
            return upper ? "ERROR" : "error";
    }
}

// A sink that formats the line itself and hands it to a writer.
template <class Writer>
class TextLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    TextLineSink(Writer writer, bool upperLevel)
        : writer_(std::move(writer)), upperLevel_(upperLevel) {}

protected:
    // base_sink calls this with its mutex held, and that mutex is not recursive, so a writer must
    // not log to its own sink.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        writer_(TextLine(msg.time, msg.level,
                         std::string_view(msg.payload.data(), msg.payload.size()), upperLevel_));
    }
    // Nothing is held back here: both writers flush after each line.
    void flush_() override {}

private:
    Writer writer_;
    const bool upperLevel_;
};

template <class Writer>
std::shared_ptr<spdlog::sinks::sink> makeSink(Writer writer, bool upperLevel) {
    return std::make_shared<TextLineSink<Writer>>(std::move(writer), upperLevel);
}

spdlog::level::level_enum fileLevelOf(std::string_view text) {
    if (text == "debug") return spdlog::level::debug;
    if (text == "info") return spdlog::level::info;
    if (text == "warn") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    return spdlog::level::info;
}

}  // namespace

std::string TextLine(std::chrono::system_clock::time_point t, spdlog::level::level_enum level,
                     std::string_view message, bool upperLevel) {
    const auto f = common::SplitTime(t, common::TimeZone::Local);
    const std::time_t tt = f.seconds;
    const std::tm& tm = f.calendar;
    // The offset from UTC in standard C: the UTC fields read back as local time fall short of
    // the instant by exactly the offset (tm_gmtoff is not there on every system).
    std::tm utc{};
    gmtime_r(&tt, &utc);
    // mktime must read the fields under the same daylight rule as the local time. At +0200 in
    // summer, 12:00 UTC read back is 10:00 UTC, giving 7200; read as standard time it would give
    // 3600.
    utc.tm_isdst = tm.tm_isdst;
    const long gmtoff = static_cast<long>(std::difftime(tt, std::mktime(&utc)));
    std::string zone = "Z";
    if (gmtoff != 0) {
        // For example, -12600 seconds become -210 minutes, then sign '-' and 210, printed as
        // "-0330".
        long off = gmtoff / 60;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        zone = fmt::format("{}{:02}{:02}", sign, off / 60, off % 60);
    }
    return fmt::format("{}.{:03}{}\t{}\t{}\n", common::DateTimeText(tm, 'T', ':'), f.Millis(), zone,
                       levelName(level, upperLevel), message);
}

std::shared_ptr<spdlog::logger> NewDeviceLogger(const std::filesystem::path& filePath,
                                                std::string_view fileLevel, std::ostream& console,
                                                RotationPolicy policy) {
    auto file = std::make_shared<RotatingFile>(filePath, policy);
    // The lambda shares ownership, so the file stays open until the sink is gone. The console is
    // captured by reference and must outlive the logger.
    auto fileSink = makeSink([file](const std::string& line) { file->Write(line); }, false);
    fileSink->set_level(fileLevelOf(fileLevel));

    // base_sink already serialises each sink, so console lines never interleave.
    auto consoleSink = makeSink(
        [&console](const std::string& line) {
            console.write(line.data(), static_cast<std::streamsize>(line.size()));
            console.flush();
        },
        true);
    consoleSink->set_level(spdlog::level::debug);

    auto log = std::make_shared<spdlog::logger>(
        "swdl", spdlog::sinks_init_list{std::move(fileSink), std::move(consoleSink)});
    // The logger's level is checked before the sinks', so it must be as low as the lowest of them.
    log->set_level(spdlog::level::debug);
    log->flush_on(spdlog::level::debug);
    return log;
}

}  // namespace logger
