/*
 * Reads request payloads into plain text members and writes replies as text. The reply setters
 * only record values, so they can be chained in any order; Text alone fixes the layout. It
 * serialises the other members through jsonpath, then joins the stored body on by hand.
 * JsonRemoveEscape stands apart and edits raw text without parsing it.
 */
#include "amp/envelope/JsonEnvelope.h"

#include "jsonpath/JsonPath.h"

namespace amp::envelope {

EnvelopeRequest ReadEnvelope(std::string_view payload) {
    auto doc = jsonpath::Parse(payload);
    // A payload that does not parse gives the same four empty members as {}, so callers cannot
    // tell the two apart.
    if (!doc.Ok()) return {};
    return EnvelopeRequest{
        .module = jsonpath::String(*doc, "module"),
        .method = jsonpath::String(*doc, "method"),
        .type = jsonpath::String(*doc, "type"),
        .body = jsonpath::Raw(*doc, "body"),
    };
}

EnvelopeReply& EnvelopeReply::Module(std::string module) {
    module_ = std::move(module);
    return *this;
}

EnvelopeReply& EnvelopeReply::Method(std::string method) {
    method_ = std::move(method);
    return *this;
}

EnvelopeReply& EnvelopeReply::Type(std::string type) {
    type_ = std::move(type);
    return *this;
}

EnvelopeReply& EnvelopeReply::Rc(long long rc) {
    rc_ = rc;
    return *this;
}

EnvelopeReply& EnvelopeReply::Body(std::string_view json) {
    // Validity is settled here because Text splices body_ in unchecked.
    body_ = jsonpath::Valid(json) ? std::string(json) : jsonpath::Dump(jsonpath::Json(json));
    return *this;
}

std::string EnvelopeReply::Text() const {
    jsonpath::Json reply = jsonpath::Json::object();
    if (module_) reply["module"] = *module_;
    if (method_) reply["method"] = *method_;
    if (type_) reply["type"] = *type_;
    reply["rc"] = rc_;
    std::string text = jsonpath::Dump(reply);
    if (body_) {
        // "rc" is written even when never set, so a member precedes the comma: {"rc":1} becomes
        // {"rc":1,"body":{}}.
        text.pop_back();  // the closing brace
        text += ",\"body\":";
        text += *body_;
        text += '}';
    }
    return text;
}

std::string JsonRemoveEscape(std::string_view text) {
    std::string noBackslash;
    noBackslash.reserve(text.size());
    for (char c : text)
        if (c != '\\') noBackslash.push_back(c);

    auto replaceAll = [](const std::string& in, std::string_view from, std::string_view to) {
        std::string out;
        out.reserve(in.size());
        std::size_t pos = 0;
        for (std::size_t hit; (hit = in.find(from, pos)) != std::string::npos;
             pos = hit + from.size()) {
            out.append(in, pos, hit - pos);
            out.append(to);
        }
        out.append(in, pos);
        return out;
    };
    // Backslashes must go first: }\" matches }" only once its backslash is gone.
    return replaceAll(replaceAll(noBackslash, "\"{", "{"), "}\"", "}");
}

}  // namespace amp::envelope
