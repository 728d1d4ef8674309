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
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return fail("set the permissions of");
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
