// docs/api.md is read by GUI developers instead of the code, so it must not drift from it: its
// tables are compared with the gRPC schema and the command table, and its examples are sent to
// the service against the simulated amplifier.
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "amp/bridge/CommandBytes.h"
#include "amp/link/Link.h"
#include "ovra.grpc.pb.h"
#include "testsupport/ServiceFixture.h"

namespace {

using Row = std::vector<std::string>;
using amp::bridge::CommandByte;
using amp::bridge::kCommandBytes;

std::string readReference() {
    std::ifstream in(OVRA_API_REFERENCE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(' ') - first + 1);
    // A cell's code span is its text.
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
    return s;
}

/// The body rows of the table between `<!-- name -->` and `<!-- /name -->`, cell by cell.
std::vector<Row> table(const std::string& doc, const std::string& name) {
    const std::string open = "<!-- " + name + " -->\n", close = "<!-- /" + name + " -->";
    const auto from = doc.find(open), to = doc.find(close);
    EXPECT_NE(from, std::string::npos) << "no table " << name;
    EXPECT_NE(to, std::string::npos) << "no end of table " << name;
    if (from == std::string::npos || to == std::string::npos) return {};
    std::istringstream lines(doc.substr(from + open.size(), to - from - open.size()));
    std::vector<Row> rows;
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
        if (n < 2) continue;  // the header and its rule
        Row row;
        std::string cell;
        std::istringstream cells(line.substr(1, line.size() - 2));  // without the outer bars
        while (std::getline(cells, cell, '|')) row.push_back(trim(cell));
        rows.push_back(row);
    }
    return rows;
}

/// How the reference shows a payload or a reply: text as it is, a single zero byte as 0x00.
std::string shown(std::string_view bytes, bool request) {
    if (bytes.empty()) return request ? "(none)" : "(empty)";
    if (bytes == std::string_view("\0", 1)) return "0x00";
    return std::string(bytes);
}

std::string typeName(const google::protobuf::Descriptor* message) {
    return message->file() == ovra::HelloRequest::descriptor()->file() ? message->name()
                                                                       : message->full_name();
}

TEST(ApiReferenceTest, MethodsAreTheSchemasInItsOrder) {
    const auto* greeter = ovra::HelloRequest::descriptor()->file()->FindServiceByName("Greeter");
    ASSERT_NE(greeter, nullptr);
    const auto rows = table(readReference(), "methods");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(greeter->method_count()));
    for (int i = 0; i < greeter->method_count(); ++i) {
        const auto* method = greeter->method(i);
        SCOPED_TRACE(method->name());
        ASSERT_GE(rows[static_cast<std::size_t>(i)].size(), 3u);
        EXPECT_EQ(rows[static_cast<std::size_t>(i)][0], method->name());
        EXPECT_EQ(rows[static_cast<std::size_t>(i)][1], typeName(method->input_type()));
        EXPECT_EQ(rows[static_cast<std::size_t>(i)][2], typeName(method->output_type()));
    }
}

TEST(ApiReferenceTest, CommandBytesAreTheTablesInItsOrder) {
    const auto rows = table(readReference(), "bytes");
    ASSERT_EQ(rows.size(), kCommandBytes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CommandByte& entry = kCommandBytes[i];
        SCOPED_TRACE(std::string(entry.name));
        EXPECT_EQ(rows[i], (Row{std::to_string(entry.value), std::string(entry.name),
                                std::string(entry.readHandler), std::string(entry.writeHandler)}));
    }
}

TEST(ApiReferenceTest, ExamplesAreTheTablesOwn) {
    std::vector<Row> expected;
    for (const CommandByte& entry : kCommandBytes) {
        if (entry.reply.empty()) continue;
        expected.push_back(
            {std::to_string(entry.value), shown(entry.request, true), shown(entry.reply, false)});
    }
    EXPECT_EQ(table(readReference(), "examples"), expected);
    EXPECT_EQ(expected.size(), kCommandBytes.size()) << "every command byte has an example";
}

TEST(ApiReferenceTest, TheServicesOwnRefusalsAreListed) {
    const auto rows = table(readReference(), "errors");
    for (const std::string text : {amp::link::kUpdateRunningText, amp::link::kBootLoaderText}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [&](const Row& row) { return row.at(0) == '"' + text + '"'; }));
    }
}

class ApiExamplesTest : public testsupport::ServiceFixture {
protected:
    /// Calls a method of ovra.Greeter with a request given in protobuf's JSON form, as a gRPC
    /// tool does; the response in the same form, or why there is none.
    std::string Call(const google::protobuf::MethodDescriptor& method, const std::string& json) {
        namespace pb = google::protobuf;
        auto& factory = *pb::MessageFactory::generated_factory();
        std::unique_ptr<pb::Message> request(factory.GetPrototype(method.input_type())->New());
        if (!pb::util::JsonStringToMessage(json, request.get()).ok()) return "(no request)";
        std::string requestBytes;
        request->SerializeToString(&requestBytes);

        const auto [status, replyBytes] =
            CallByPath("/ovra.Greeter/" + method.name(), requestBytes);
        if (!status.ok()) return "(call failed: " + status.error_message() + ")";
        std::unique_ptr<pb::Message> reply(factory.GetPrototype(method.output_type())->New());
        if (!reply->ParseFromString(replyBytes))
            return "(reply is no " + method.output_type()->name() + ")";
        std::string text;
        (void)pb::util::MessageToJsonString(*reply, &text);
        return text;
    }
};

/// Whether `reply` is what the reference shows: the same text, or for a shown text that ends
/// in "…", a reply that begins with what comes before it.
bool shownAs(const std::string& reply, std::string_view shown) {
    constexpr std::string_view kCut = "…";
    if (!shown.ends_with(kCut)) return reply == shown;
    return reply.starts_with(shown.substr(0, shown.size() - kCut.size()));
}

TEST_F(ApiExamplesTest, EveryMethodIsCalledAsShown) {
    const auto* greeter = ovra::HelloRequest::descriptor()->file()->FindServiceByName("Greeter");
    ASSERT_NE(greeter, nullptr);
    const auto rows = table(readReference(), "method-examples");
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(greeter->method_count()))
        << "one example per method";
    std::set<std::string> called;
    for (const Row& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        SCOPED_TRACE(row[0]);
        const auto* method = greeter->FindMethodByName(row[0]);
        ASSERT_NE(method, nullptr) << "no such method";
        EXPECT_TRUE(called.insert(row[0]).second) << "a second example";
        const std::string reply = Call(*method, row[1]);
        EXPECT_TRUE(shownAs(reply, row[2])) << reply;
    }
}

TEST_F(ApiExamplesTest, EveryExampleIsAnsweredAsShown) {
    ASSERT_TRUE(Open());
    for (const CommandByte& entry : kCommandBytes) {
        if (entry.reply.empty()) continue;
        SCOPED_TRACE(std::string(entry.name));
        if (entry.readHandler.empty()) {
            // A request without reply: the SerialStatus it answers.
            const bool status = Write(entry.value, entry.request);
            EXPECT_EQ(std::string("status ") + (status ? "true" : "false"), entry.reply);
            continue;
        }
        const std::string reply = Read(entry.value, entry.request);
        EXPECT_TRUE(shownAs(reply, entry.reply)) << reply.substr(0, 200);
    }
}

}  // namespace
