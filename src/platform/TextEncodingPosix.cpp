// GB18030 through glibc's iconv. A Windows port replaces this file (code page 54936).
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/TextEncoding.h"

namespace platform {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

enum class OnInvalid { Replace, Fail };

/// Owns one iconv descriptor.
class IconvConverter final : public TextConverter {
public:
    IconvConverter(iconv_t cd, OnInvalid onInvalid) : cd_(cd), onInvalid_(onInvalid) {}
    ~IconvConverter() override { iconv_close(cd_); }
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    common::Status Write(std::string_view in, std::string& out) override {
        pending_.append(in);
        return run(out, false);
    }

    common::Status Close(std::string& out) override {
        auto st = run(out, true);
        if (!st.Ok()) return st;
        char buffer[kBufferSize];
        char* o = buffer;
        std::size_t left = sizeof buffer;
        // Returns the converter to its initial state; stateless encodings write nothing.
        if (iconv(cd_, nullptr, nullptr, &o, &left) == static_cast<std::size_t>(-1))
            return common::Error(common::ErrorKind::Io, std::strerror(errno));
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        return common::Ok();
    }

private:
    common::Status run(std::string& out, bool last) {
        char buffer[kBufferSize];
        char* in = pending_.data();
        std::size_t inLeft = pending_.size();
        while (inLeft > 0) {
            char* o = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t r = iconv(cd_, &in, &inLeft, &o, &outLeft);
            out.append(buffer, static_cast<std::size_t>(o - buffer));
            const int err = errno;
            if (r != static_cast<std::size_t>(-1)) break;
            if (err == E2BIG) continue;
            if (err == EINVAL && !last) break;  // a cut sequence: wait for the next piece
            if (err == EILSEQ || err == EINVAL) {
                if (onInvalid_ == OnInvalid::Fail)
                    return common::Error(
                        common::ErrorKind::InvalidArgument,
                        err == EILSEQ ? "invalid input sequence" : "incomplete input sequence");
                // One byte at a time, so that an ASCII byte after a broken lead byte survives.
                out.append(kReplacement);
                ++in;
                --inLeft;
                if (err == EINVAL) inLeft = 0;  // a cut tail at the end: one replacement for it
                continue;
            }
            return common::Error(common::ErrorKind::Io, std::strerror(err));
        }
        pending_.erase(0, pending_.size() - inLeft);
        return common::Ok();
    }

    iconv_t cd_;
    OnInvalid onInvalid_;
    std::string pending_;  // input not converted yet: a sequence cut at the end of a piece
};

common::Result<std::unique_ptr<TextConverter>> open(const char* to, const char* from,
                                                    OnInvalid onInvalid) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return common::Error(common::ErrorKind::Io,
                             std::string("no converter from ") + from + " to " + to);
    return std::unique_ptr<TextConverter>(std::make_unique<IconvConverter>(cd, onInvalid));
}

class Gb18030Encoding final : public TextEncoding {
public:
    common::Result<std::unique_ptr<TextConverter>> NewDecoder() const override {
        return open("UTF-8", "GB18030", OnInvalid::Replace);
    }
    common::Result<std::unique_ptr<TextConverter>> NewEncoder() const override {
        return open("GB18030", "UTF-8", OnInvalid::Fail);
    }
};

}  // namespace

std::shared_ptr<const TextEncoding> Gb18030() {
    static const auto encoding = std::make_shared<const Gb18030Encoding>();
    return encoding;
}

}  // namespace platform
