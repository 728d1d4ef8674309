/*
 * Formats messages and records as text for console and debug output. Whole messages go through
 * LogDataOf, which checks the group bytes and then picks a hex dump or a decimal list. Records go
 * through Describe, which prints the header and lets a visitor append the fields. Both paths put a
 * fixed mark in place of password bytes.
 */
#include "nmp/LogData.h"

#include <fmt/format.h>

namespace nmp {
namespace {

// Appends to the caller's string, which must outlive the visitor. The secret flag affects byte
// fields; numbers and text are printed as they are.
class DescribeVisitor final : public ConstFieldVisitor {
public:
    DescribeVisitor(std::string& out, bool secret) : out_(out), secret_(secret) {}
    void Field(std::string_view key, const std::uint32_t& v) override {
        put(key, fmt::format("{}", v));
    }
    void Field(std::string_view key, const std::int32_t& v) override {
        put(key, fmt::format("{}", v));
    }
    void Field(std::string_view key, const std::int64_t& v) override {
        put(key, fmt::format("{}", v));
    }
    void Field(std::string_view key, const std::string& v) override { put(key, v); }
    void Field(std::string_view key, const ByteField& v) override {
        if (secret_) {
            put(key, kRedacted);
        } else {
            // A missing buffer and an empty one look the same here, as DecimalList also gives []
            // for no bytes.
            put(key, v ? DecimalList(*v) : std::string("[]"));
        }
    }

private:
    // Field names are the capitalised keys, as the record's members are named.
    void put(std::string_view key, std::string_view value) {
        out_ += ' ';
        out_ += fieldName(key);
        out_ += ':';
        out_ += value;
    }

    static std::string_view fieldName(std::string_view key) {
        struct Name {
            std::string_view key, name;
        };
        // Both address and addr are shown as Address. A key without an entry is printed unchanged,
        // so a new field still appears in the output.
        static constexpr Name kNames[] = {
            {"address", "Address"}, {"addr", "Address"},
            {"len", "Len"},         {"off", "Off"},
            {"data", "Data"},       {"crc", "Crc"},
            {"session", "Session"}, {"md", "Module"},
            {"ch", "Channel"},      {"op", "Op"},
            {"eq", "Eq"},           {"type", "Type"},
            {"preset", "Preset"},   {"name", "Name"},
            {"l", "Level"},         {"mute", "Mute"},
            {"reset", "Reset"},     {"rc", "Rc"},
            {"ver", "Version"},     {"sw_ver", "SwVersion"},
            {"sw_crc", "SwCrc"},    {"hw_ver", "HwVersion"},
            {"input", "Input"},     {"output", "Output"},
            {"biquad", "Biquad"},   {"eqsize", "EQSize"},
            {"cliper", "Cliper"},   {"max", "Max"},
        };
        for (const auto& n : kNames) {
            if (n.key == key) return n.name;
        }
        return key;
    }

    std::string& out_;
    bool secret_;
};

}  // namespace

bool IsSecretMessage(std::span<const std::uint8_t> message) {
    // The group is stored low byte first, so byte 5 must be 0: group 259 has the same low byte as
    // group 3 but does not match. The size test comes first because bytes 4 and 5 are read; a
    // shorter fragment counts as not secret.
    return message.size() >= 6 && message[4] == NMP_GROUP_PASSWORD && message[5] == 0;
}

std::string LogDataOf(std::span<const std::uint8_t> message, DataFormat format) {
    if (IsSecretMessage(message)) return std::string(kRedacted);
    return format == DataFormat::Hex ? HexDump(message) : DecimalList(message);
}

// HexDump and DecimalList do no redaction themselves, so whole messages should reach them through
// LogDataOf. Empty data gives an empty text. Twenty bytes give two lines, with offsets 00000000
// and 00000010.
std::string HexDump(std::span<const std::uint8_t> data) {
    std::string out;
    for (std::size_t line = 0; line < data.size(); line += 16) {
        out += fmt::format("{:08x} ", line);
        std::string text;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (line + i < data.size()) {
                const std::uint8_t b = data[line + i];
                out += fmt::format(" {:02x}", b);
                // Bytes outside printable ASCII become a dot, so a newline in the data cannot
                // break the layout.
                text += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
            } else {
                // Three blanks match the width of one printed byte, which keeps the text column
                // aligned on a short last line.
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    return out;
}

std::string DecimalList(std::span<const std::uint8_t> data) {
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("{}", data[i]);
    }
    out += ']';
    return out;
}

std::string Describe(const NmpHdr& h) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("{{Op:{} Flags:{} Len:{} Group:{} Seq:{} Id:{}}}", h.Op, h.Flags, h.Len,
                       h.Group, h.Seq, h.Id);
}

std::string Describe(const NmpBase& rec) {
    std::string out = "&{hdr:" + Describe(rec.Hdr());
    // Either group is enough to hide the bytes, so a record whose key and header disagree is still
    // redacted.
    const bool secret =
        rec.Key().Group == NMP_GROUP_PASSWORD || rec.Hdr().Group == NMP_GROUP_PASSWORD;
    DescribeVisitor v(out, secret);
    rec.VisitFields(v);
    out += '}';
    return out;
}

}  // namespace nmp
