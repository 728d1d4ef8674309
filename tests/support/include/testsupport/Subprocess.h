#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// A child process for tests: started with its own environment and working folder, its
/// standard output and error captured to files that the test can read while it runs.
/// The destructor kills the child if it is still running.
class Subprocess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::filesystem::path workDir;
        std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    };

    explicit Subprocess(Options options);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Stdout() const;
    std::string Stderr() const;

    /// Waits until standard output contains `text`, at most `timeout`.
    ::testing::AssertionResult WaitForOutput(const std::string& text,
                                             std::chrono::milliseconds timeout);
    /// Waits for the child to end, at most `timeout`; its exit status, or nullopt.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
    std::optional<int> status_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

}  // namespace testsupport
