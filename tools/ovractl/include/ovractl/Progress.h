#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ovractl {

/// True when the program's standard output is a terminal (isatty).
bool StdoutIsTerminal();

/// A progress bar on one terminal line, redrawn in place (carriage return) as progress is fed:
///
///     reading [############------------------]  40.0% chunk 7 of 18
///
/// It draws only when the output is a terminal; on a pipe or file it prints nothing until the
/// end, so that logs and scripts see the final line alone. With a delay (`showAfter`) nothing
/// is drawn before that much time has passed since construction: a transfer that ends quickly
/// shows no bar at all.
///
/// Threads: none of its own and no lock; one thread feeds it.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress(std::ostream& out, std::string label, bool terminal,
             std::chrono::milliseconds showAfter = std::chrono::milliseconds(0),
             std::function<Clock::time_point()> now = Clock::now);
    /// Ends a bar left standing (an early return on an error) with a line end, so that the
    /// next output starts on a line of its own.
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Progress in per mille (0 to 1000; more counts as 1000) and an optional short state text.
    /// Redraws only when what the line shows changes.
    void Update(unsigned perMille, std::string_view state = {});

    /// Ends the bar: `finalLine` replaces it on the terminal, or is printed alone when no bar
    /// was drawn; an empty `finalLine` erases a drawn bar and prints nothing. Further updates
    /// are ignored.
    void Finish(std::string_view finalLine);

    /// Whether a bar has been drawn (so far).
    bool Drawn() const { return drawn_; }

private:
    std::string line(unsigned perMille, std::string_view state) const;

    std::ostream& out_;
    const std::string label_;
    const bool terminal_;
    const std::chrono::milliseconds showAfter_;
    const std::function<Clock::time_point()> now_;
    const Clock::time_point start_;
    std::string shown_;  // the line last drawn
    bool drawn_ = false;
    bool finished_ = false;
};

/// How long a transfer runs before its bar appears.
inline constexpr std::chrono::milliseconds kProgressDelay{1000};

/// The bar of a transfer: drawn on a terminal once the transfer has taken longer than `after`.
inline Progress ProgressAfter(std::ostream& out, std::string label, bool terminal,
                              std::chrono::milliseconds after = kProgressDelay) {
    return Progress(out, std::move(label), terminal, after);
}

}  // namespace ovractl
