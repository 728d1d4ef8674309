/*
 * Redraws one status line in place, a bar with a percentage, while work goes on. Update draws on a
 * terminal once the delay since construction has passed, Finish replaces the bar with a closing
 * text, and the destructor ends a line left open. drawn_ and finished_ carry the state between
 * these calls.
 */
#include "ovractl/Progress.h"

#ifdef _WIN32
#include <io.h>

#include <cstdio>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

namespace ovractl {
namespace {

constexpr std::size_t kBarWidth = 30;
// Clears from the cursor to the end of the line: a shorter line drawn over a longer one leaves
// nothing of it behind.
constexpr std::string_view kClearToEnd = "\x1b[K";

}  // namespace

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

// start_ is set by calling now_, so the class must declare now_ first: members are initialised in
// declaration order.
Progress::Progress(std::ostream& out, std::string label, bool terminal,
                   std::chrono::milliseconds showAfter, std::function<Clock::time_point()> now)
    : out_(out),
      label_(std::move(label)),
      terminal_(terminal),
      showAfter_(showAfter),
      now_(std::move(now)),
      start_(now_()) {}

Progress::~Progress() {
    if (drawn_ && !finished_) out_ << "\n" << std::flush;
}

std::string Progress::line(unsigned perMille, std::string_view state) const {
    // Division rounds down: 500 fills 15 cells and 999 fills 29. Above 1000 the unsigned
    // subtraction below would wrap, hence the clamp in Update.
    const std::size_t filled = perMille * kBarWidth / 1000;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", perMille / 10.0);
    std::string text = label_ + " [" + std::string(filled, '#') +
                       std::string(kBarWidth - filled, '-') + "] " + percent;
    if (!state.empty()) text += " " + std::string(state);
    return text;
}

void Progress::Update(unsigned perMille, std::string_view state) {
    if (!terminal_ || finished_) return;
    if (!drawn_ && now_() - start_ < showAfter_) return;
    std::string text = line(std::min(perMille, 1000u), state);
    if (drawn_ && text == shown_) return;
    out_ << "\r" << text << kClearToEnd << std::flush;
    shown_ = std::move(text);
    drawn_ = true;
}

void Progress::Finish(std::string_view finalLine) {
    if (finished_) return;
    finished_ = true;
    if (drawn_) {
        // An empty finalLine erases the bar and leaves the cursor at the start of the cleared
        // line.
        out_ << "\r" << finalLine << kClearToEnd;
        if (!finalLine.empty()) out_ << "\n";
    } else if (!finalLine.empty()) {
        out_ << finalLine << "\n";
    }
    out_ << std::flush;
}

}  // namespace ovractl
