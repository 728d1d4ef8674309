// GB18030 through the system's code page 54936. The system converts whole texts only, so this
// file finds the sequence boundaries itself: a sequence cut at the end of a piece waits for the
// next piece, and an invalid one becomes U+FFFD without taking the bytes after it along.
#include <windows.h>

#include <string>

#include "platform/TextEncoding.h"

namespace platform {
namespace {

constexpr UINT kGb18030 = 54936;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::wstring toWide(UINT codePage, std::string_view in, DWORD flags, bool& ok) {
    ok = true;
    if (in.empty()) return {};
    const int len = static_cast<int>(in.size());
    const int n = MultiByteToWideChar(codePage, flags, in.data(), len, nullptr, 0);
    if (n <= 0) {
        ok = false;
        return {};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, flags, in.data(), len, out.data(), n);
    return out;
}

bool appendNarrow(UINT codePage, const std::wstring& in, std::string& out) {
    if (in.empty()) return true;
    const int len = static_cast<int>(in.size());
    const int n = WideCharToMultiByte(codePage, 0, in.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    WideCharToMultiByte(codePage, 0, in.data(), len, out.data() + at, n, nullptr, nullptr);
    return true;
}

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

/// The length of the GB18030 sequence at the start of `s`: 1, 2 or 4 when complete and well
/// formed, 0 when `s` ends inside it, -1 when its first byte cannot start a valid sequence here.
int sequenceLength(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    if (!inRange(b0, 0x81, 0xFE)) return -1;
    if (s.size() < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (inRange(b1, 0x40, 0x7E) || inRange(b1, 0x80, 0xFE)) return 2;
    if (!inRange(b1, 0x30, 0x39)) return -1;
    if (s.size() < 3) return 0;
    if (!inRange(static_cast<unsigned char>(s[2]), 0x81, 0xFE)) return -1;
    if (s.size() < 4) return 0;
    if (!inRange(static_cast<unsigned char>(s[3]), 0x30, 0x39)) return -1;
    return 4;
}

/// Threads: keeps the held-back bytes between pieces; one thread at a time.
class Gb18030Decoder final : public TextConverter {
public:
    common::Status Write(std::string_view in, std::string& out) override {
        pending_.append(in);
        return run(out, false);
    }
    common::Status Close(std::string& out) override { return run(out, true); }

private:
    common::Status run(std::string& out, bool last) {
        std::string_view rest(pending_);
        std::string valid;  // a run of well-formed sequences, converted in one call
        while (!rest.empty()) {
            const int n = sequenceLength(rest);
            if (n == 0 && !last) break;  // cut: wait for the next piece
            if (n > 0) {
                valid.append(rest.substr(0, static_cast<std::size_t>(n)));
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            // Broken or cut at the very end: one replacement for its first byte only, so
            // that an ASCII byte after a broken lead byte survives.
            if (auto st = flush(valid, out); !st.Ok()) return st;
            out.append(kReplacement);
            rest.remove_prefix(n == 0 ? rest.size() : 1);
        }
        if (auto st = flush(valid, out); !st.Ok()) return st;
        pending_.erase(0, pending_.size() - rest.size());
        return common::Ok();
    }

    /// Converts well-formed sequences; one the code page has no character for becomes U+FFFD.
    static common::Status flush(std::string& valid, std::string& out) {
        if (valid.empty()) return common::Ok();
        bool ok = false;
        std::wstring wide = toWide(kGb18030, valid, MB_ERR_INVALID_CHARS, ok);
        if (!ok) {  // some sequence has no character: convert one at a time
            wide.clear();
            std::string_view rest(valid);
            while (!rest.empty()) {
                const auto n = static_cast<std::size_t>(sequenceLength(rest));
                bool one = false;
                std::wstring w = toWide(kGb18030, rest.substr(0, n), MB_ERR_INVALID_CHARS, one);
                wide += one ? w : std::wstring(1, L'\xFFFD');
                rest.remove_prefix(n);
            }
        }
        valid.clear();
        if (!appendNarrow(CP_UTF8, wide, out))
            return common::Error(common::ErrorKind::Io, "no converter from GB18030 to UTF-8");
        return common::Ok();
    }

    std::string pending_;
};

/// The length of the UTF-8 sequence that `lead` starts, 0 for a byte that starts none.
std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (inRange(lead, 0xC2, 0xDF)) return 2;
    if (inRange(lead, 0xE0, 0xEF)) return 3;
    if (inRange(lead, 0xF0, 0xF4)) return 4;
    return 0;
}

/// Threads: keeps the held-back bytes between pieces; one thread at a time.
class Gb18030Encoder final : public TextConverter {
public:
    common::Status Write(std::string_view in, std::string& out) override {
        pending_.append(in);
        // Hold back a sequence cut at the end; the system checks everything before it.
        std::size_t cut = pending_.size();
        for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
            if ((c & 0xC0) != 0x80) {
                if (utf8Length(c) > back) cut = pending_.size() - back;
                break;
            }
        }
        auto st = convert(std::string_view(pending_).substr(0, cut), out);
        pending_.erase(0, cut);
        return st;
    }

    common::Status Close(std::string&) override {
        if (pending_.empty()) return common::Ok();
        pending_.clear();
        return common::Error(common::ErrorKind::InvalidArgument, "incomplete input sequence");
    }

private:
    static common::Status convert(std::string_view in, std::string& out) {
        bool ok = false;
        const std::wstring wide = toWide(CP_UTF8, in, MB_ERR_INVALID_CHARS, ok);
        if (!ok) return common::Error(common::ErrorKind::InvalidArgument, "invalid input sequence");
        if (!appendNarrow(kGb18030, wide, out))
            return common::Error(common::ErrorKind::Io, "no converter from UTF-8 to GB18030");
        return common::Ok();
    }

    std::string pending_;
};

class Gb18030Encoding final : public TextEncoding {
public:
    common::Result<std::unique_ptr<TextConverter>> NewDecoder() const override {
        return std::unique_ptr<TextConverter>(std::make_unique<Gb18030Decoder>());
    }
    common::Result<std::unique_ptr<TextConverter>> NewEncoder() const override {
        return std::unique_ptr<TextConverter>(std::make_unique<Gb18030Encoder>());
    }
};

}  // namespace

std::shared_ptr<const TextEncoding> Gb18030() {
    static const auto encoding = std::make_shared<const Gb18030Encoding>();
    return encoding;
}

}  // namespace platform
