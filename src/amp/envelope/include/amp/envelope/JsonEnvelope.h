#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace amp::envelope {

/// The members of a request that every handler reads; a missing member reads as the empty
/// text, "body" as the raw JSON text of its value (an object stays an object text).
struct EnvelopeRequest {
    std::string module;
    std::string method;
    std::string type;
    std::string body;
};

EnvelopeRequest ReadEnvelope(std::string_view payload);

/// Builds a reply with its members in the fixed order "module", "method", "type", "rc",
/// "body"; members never set are left out, "rc" starts at 1.
///
/// The body is spliced in as a nested JSON value. For ordinary content this gives exactly the
/// text that storing the body as a JSON string and passing the reply through JsonRemoveEscape
/// gives, and unlike that it stays valid JSON when the content holds quotes or backslashes.
class EnvelopeReply {
public:
    EnvelopeReply& Module(std::string module);
    EnvelopeReply& Method(std::string method);
    EnvelopeReply& Type(std::string type);
    EnvelopeReply& Rc(long long rc);
    /// `json` is a JSON text; a text that is not valid JSON is stored as a JSON string.
    EnvelopeReply& Body(std::string_view json);

    std::string Text() const;

private:
    std::optional<std::string> module_, method_, type_, body_;
    long long rc_ = 1;
};

/// Deletes every backslash, then turns every "\"{" into "{" and every "}\"" into "}", over
/// the whole text and without regard to its structure. Module writes to the device rely on
/// this exact transformation; replies are built with EnvelopeReply instead.
std::string JsonRemoveEscape(std::string_view text);

}  // namespace amp::envelope
