#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ovractl/Progress.h"

namespace ovractl {
namespace {
using namespace std::chrono_literals;

struct Step {
    std::chrono::milliseconds at;  // since the bar was made
    unsigned perMille;
    std::string state{};
};

struct ProgressCase {
    std::string label;
    bool terminal;
    std::chrono::milliseconds showAfter;
    std::vector<Step> steps;
    std::optional<std::string> finalLine;  // nothing: the bar is dropped without Finish
    std::string out;
};

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, DrawsWhatItShould) {
    const ProgressCase& c = GetParam();
    const auto start = Progress::Clock::time_point() + 1h;
    auto now = start;
    std::ostringstream out;
    {
        Progress bar(out, "reading", c.terminal, c.showAfter, [&] { return now; });
        for (const Step& step : c.steps) {
            now = start + step.at;
            bar.Update(step.perMille, step.state);
        }
        if (c.finalLine) bar.Finish(*c.finalLine);
    }
    EXPECT_EQ(out.str(), c.out);
}

const std::string kClear = "\x1b[K";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    ::testing::Values(
        // A repeated update draws nothing new; the state follows the percentage; over 1000
        // counts as 1000; the final line replaces the bar.
        ProgressCase{
            "terminal",
            true,
            0ms,
            {{0ms, 0}, {1ms, 400, "chunk 7 of 18"}, {2ms, 400, "chunk 7 of 18"}, {3ms, 1200}},
            "read 4328 bytes",
            "\rreading [------------------------------]   0.0%" + kClear +
                "\rreading [############------------------]  40.0% chunk 7 of 18" + kClear +
                "\rreading [##############################] 100.0%" + kClear + "\rread 4328 bytes" +
                kClear + "\n"},
        ProgressCase{"perMilleRounding",
                     true,
                     0ms,
                     {{0ms, 999}, {0ms, 5}},
                     "",
                     "\rreading [#############################-]  99.9%" + kClear +
                         "\rreading [------------------------------]   0.5%" + kClear + "\r" +
                         kClear},
        // Not a terminal: nothing but the final line.
        ProgressCase{
            "pipe", false, 0ms, {{0ms, 10}, {5s, 500, "half"}, {9s, 1000}}, "done", "done\n"},
        ProgressCase{"pipeNoFinalLine", false, 0ms, {{0ms, 10}}, "", ""},
        // With a delay: a transfer ending within it shows only the final line...
        ProgressCase{
            "quickTransfer", true, 1s, {{0ms, 0}, {400ms, 500}, {999ms, 1000}}, "done", "done\n"},
        // ...a longer one appears once the delay is over, in its state of then.
        ProgressCase{"slowTransfer",
                     true,
                     1s,
                     {{0ms, 0}, {500ms, 300}, {1000ms, 600, "chunk 2"}, {1500ms, 1000}},
                     "done",
                     "\rreading [##################------------]  60.0% chunk 2" + kClear +
                         "\rreading [##############################] 100.0%" + kClear + "\rdone" +
                         kClear + "\n"},
        // A bar left without Finish (an error ended the transfer) ends its line.
        ProgressCase{"dropped",
                     true,
                     0ms,
                     {{0ms, 250}},
                     std::nullopt,
                     "\rreading [#######-----------------------]  25.0%" + kClear + "\n"},
        ProgressCase{"droppedUndrawn", true, 1s, {{0ms, 250}}, std::nullopt, ""}),
    [](const auto& p) { return p.param.label; });

TEST(ProgressTest, UpdatesAfterFinishAreIgnored) {
    std::ostringstream out;
    Progress bar(out, "writing", true);
    bar.Finish("written");
    bar.Update(500);
    bar.Finish("again");
    EXPECT_EQ(out.str(), "written\n");
    EXPECT_FALSE(bar.Drawn());
}

}  // namespace
}  // namespace ovractl
