#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileReplace.h"

namespace platform {
namespace {

common::Error ioError(const std::string& what, const std::string& path, int err) {
    return common::Error(common::ErrorKind::Io, what + " " + path + ": " + std::strerror(err));
}

// The process's file mode creation mask. Reading it with umask() means setting it, and for
// that moment every file another thread creates would get the mask written instead: so it is
// read once, from /proc where the system shows it, else with umask() while the process starts
// and has no other thread yet.
mode_t readUmask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %lo", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

const mode_t kUmask = readUmask();  // static initialisation, before main starts any thread

}  // namespace

common::Status SaveFileAtomically(const std::string& path, std::string_view content) {
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return ioError("create a temporary file for", path, errno);
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return ioError(what, path, err);
    };
    // mkstemp makes the file private; the file gets the usual 0666 less the umask.
    if (::fchmod(fd, 0666 & ~kUmask) != 0) return fail("set the permissions of");
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("flush");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ioError("close", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ioError("rename the temporary file to", path, err);
    }
    return common::Ok();
}

}  // namespace platform
