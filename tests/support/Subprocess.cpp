/*
 * Runs a program as a child process and lets a test watch its output, signal it and wait for its
 * end. The constructor forks and sends the child's output to two files in the work folder, which
 * the reading methods load afresh each time, so no pipe can fill up and block the child. Wait()
 * stores the exit status once it has collected the child, and Signal() and the destructor look at
 * that to see whether the process id is still theirs. FreeTcpPort() stands apart and finds a port
 * number.
 */
#include "testsupport/Subprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// A file that does not exist yet reads as empty, so polling may begin before the child has created
// it.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

Subprocess::Subprocess(Options options) {
    std::filesystem::create_directories(options.workDir);
    out_ = options.workDir / "child.stdout";
    err_ = options.workDir / "child.stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
        // Opened before chdir(), so a relative work folder is still resolved from the parent's
        // current folder.
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // _exit() skips the exit handlers and stream buffers copied from the parent. Wait()
        // reports 126 for a failed chdir() and 127 for a failed execv().
        if (::chdir(options.workDir.c_str()) != 0) ::_exit(126);
        // An entry without a value removes the variable from the child's environment.
        for (const auto& [name, value] : options.env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // The test runner may block signals; the child starts with a clean mask.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        // execv() needs a null pointer at the end and does not search PATH, so the first argument
        // must be a path; a relative one counts from the work folder.
        for (auto& a : options.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

Subprocess::~Subprocess() {
    // A child not yet collected is killed and then waited for, so that no zombie stays behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

std::string Subprocess::Stdout() const { return readFile(out_); }
std::string Subprocess::Stderr() const { return readFile(err_); }

::testing::AssertionResult Subprocess::WaitForOutput(const std::string& text,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Searches all the output so far, so a text that arrives in two pieces is still found.
        if (Stdout().find(text) != std::string::npos) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(kPollInterval);
    }
    return ::testing::AssertionFailure() << "no \"" << text << "\" on standard output within "
                                         << timeout.count() << " ms; it holds:\n"
                                         << Stdout() << "\nstandard error:\n"
                                         << Stderr();
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A child can be collected only once, so later calls return the stored status without asking
    // the system again.
    while (!status_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Checked after waitpid(), so a timeout of zero still looks once. An empty result means
        // that the child was still running.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
}

void Subprocess::Signal(int signal) {
    // Once the child is collected, the system may give its id to another process, which must not
    // get the signal.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int FreeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free port at bind(), and getsockname() reads the number back.
    // The socket is closed before the return so that another program can listen there.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace testsupport
