/*
 * Implements the service logger, which filters messages by level and writes each as a JSON line to
 * a stream. New parses the level text with UnmarshalText and either returns a JsonLogger or an
 * error; the four level methods then meet in one private write.
 */
#include "logger/Logger.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "logger/JsonLine.h"

namespace logger {
namespace {

class JsonLogger final : public Logger {
public:
    // Keeps a reference to the stream, so the caller must keep it alive longer than the logger.
    JsonLogger(std::ostream& out, Level level) : out_(out), level_(level) {}

    void Debug(std::string_view text) override { write(Level::Debug, text); }
    void Info(std::string_view text) override { write(Level::Info, text); }
    void Warn(std::string_view text) override { write(Level::Warn, text); }
    void Error(std::string_view text) override { write(Level::Error, text); }

private:
    void write(Level level, std::string_view text) {
        // A higher number means more detail: at Warn (2), an Info message (3) is dropped while
        // Warn and Error (1) pass.
        if (static_cast<int>(level_) < static_cast<int>(level)) return;
        std::string line = JsonLine(String(level), text, std::chrono::system_clock::now());
        line += '\n';
        // The line, with its line end, is complete before the lock is taken, so the lock covers
        // just the write and the flush.
        std::lock_guard lk(mu_);
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        out_.flush();
    }

    std::mutex mu_;
    std::ostream& out_;  // guarded by mu_
    const Level level_;
};

}  // namespace

common::Result<Level> UnmarshalText(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "debug") return Level::Debug;
    if (lower == "error") return Level::Error;
    return common::Error(common::ErrorKind::InvalidArgument, "unrecognized log level");
}

std::string_view String(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    // Reached only by a value cast to Level from outside the enumerators.
    return "unknown";
}

common::Result<std::unique_ptr<Logger>> New(std::ostream& out, std::string_view levelText) {
    auto level = UnmarshalText(levelText);
    if (!level.Ok()) {
        std::string message = level.Err().Text() + ": " + std::string(levelText);
        // JsonLine escapes the message, so quotes or control characters in the level text cannot
        // break the error line.
        return common::Error(common::ErrorKind::InvalidArgument,
                             JsonLine("error", message, std::chrono::system_clock::now()));
    }
    return std::unique_ptr<Logger>(std::make_unique<JsonLogger>(out, *level));
}

}  // namespace logger
