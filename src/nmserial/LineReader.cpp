/*
 * Turns raw reads from the serial port into lines without their terminators. Next searches the
 * bytes already buffered and reads the port only when they hold no line feed. A failure is
 * remembered, and it is returned only after the complete lines in the buffer have been handed out.
 */
#include "nmserial/LineReader.h"

#include <algorithm>

namespace nmserial {

common::Result<std::vector<std::uint8_t>> LineReader::Next() {
    std::uint8_t buf[512];
    for (;;) {
        auto lf = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(scanned_),
                            pending_.end(), std::uint8_t{0x0A});
        if (lf != pending_.end()) {
            std::vector<std::uint8_t> line(pending_.begin(), lf);
            pending_.erase(pending_.begin(), lf + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == 0x0D) line.pop_back();
            return line;
        }
        // The next search starts at the bytes about to be appended, so a long line that arrives in
        // small reads is not searched from its start each time.
        scanned_ = pending_.size();
        if (failed_) {
            // At the end of the input an unterminated last line is still a line.
            if (failed_->Is(common::ErrorKind::Closed) && !pending_.empty()) {
                std::vector<std::uint8_t> line;
                line.swap(pending_);
                scanned_ = 0;
                if (line.back() == 0x0D) line.pop_back();
                return line;
            }
            return *failed_;
        }
        if (pending_.size() > kMaxLine) {
            failed_ = common::Error(common::ErrorKind::Io, "token too long");
            return *failed_;
        }
        auto n = port_.Read(buf, readSlice_);
        if (!n) {
            failed_ = n.Err();
            // Lines completed before the failure are still handed out first.
            continue;
        }
        pending_.insert(pending_.end(), buf, buf + *n);
    }
}

}  // namespace nmserial
