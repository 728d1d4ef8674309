// The commands against a fake ovra.Greeter on a loopback port: each command must send the
// right call with the right bytes and print the answer as documented.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ovra.grpc.pb.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {
using namespace std::string_literals;
using google::protobuf::Empty;

// Runs ovractl inside the test process against a gRPC server that answers from a table and notes
// each call it receives. The fixture starts this server on a free loopback port and fills in the
// usual replies; a test changes answers where it needs to, runs a command line through run() and
// compares exit status, both output texts and often the recorded calls. The handlers run on gRPC's
// threads, so the fake's state is shared under one mutex, and a condition variable lets tests hold
// a call open or wait for its arrival. Answers must be set before the command that is to see them.
struct Call {
    std::string method;
    std::string data;  // the name or the request bytes
    // Lets whole call lists be compared with one EXPECT_EQ, which checks order, number and bytes
    // together.
    bool operator==(const Call&) const = default;
};
// gtest prints a Call through this when a comparison fails. PrintToString escapes unprintable
// bytes, so a leading command byte such as 0x09 stays visible in the message.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.method << "(" << ::testing::PrintToString(c.data) << ")";
}

// A request is the command byte followed directly by the JSON text. The byte stands in an ordinary
// literal because a raw string would keep "\x09" as four characters; the compiler joins the two
// literals. These bytes are also the key under which the reply is looked up, so a single differing
// blank leads to an empty reply.
const std::string kVersionRequest =
    "\x09"
    R"({"method":"version","type":"read","body":{}})";
const std::string kVersionReply =
    R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})";
const std::string kInfoRequest =
    "\x08"
    R"({"method":"info","type":"read","body":{}})";
// The method is spelled "Info" here but "info" in the request. The session test expects the
// capital in the output, which shows that the reply is printed as received.
const std::string kInfoReply =
    R"({"method":"Info","type":"readRsp","rc":0,"body":{"name":"LV-12K","sw_ver":"1.2","sw_crc":7,"hw_ver":"B"}})";
const std::string kPresetRequest =
    "\x0a"
    R"({"method":"presetAll","type":"read","body":{}})";
// Has a nonzero rc and no body. A plain read still prints it and ends with status 0: the rc inside
// such a reply is shown, not judged.
const std::string kPresetReply = R"({"method":"presetAll","type":"readRsp","rc":1})";

const std::string kPresetCallRequest =
    "\x04"
    R"({"type":"call","preset":2})";
const std::string kPresetReadRequest =
    "\x0a"
    R"({"method":"preset","type":"read","body":{"preset":2}})";
// The crc 4660 is 0x1234 (4096 + 512 + 48 + 4), and the preset command is expected to show it in
// hexadecimal.
const std::string kPresetReadReply =
    R"({"method":"preset","type":"readRsp","rc":0,"body":{"name":"Stage","crc":4660}})";

// Answers fixed bytes and records every call. Threads: gRPC calls the handlers on its own
// threads; the test reads and sets the answers under mu_.
class FakeGreeter final : public ovra::Greeter::Service {
public:
    // Returns a copy made under the lock, so the caller can compare it while a handler may be
    // adding further calls.
    std::vector<Call> Calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Status and error text are independent: true with a text is a valid answer too and stands for
    // an open that worked after a first failed scan.
    void SetOpenAnswer(bool status, std::string error) {
        std::lock_guard lk(mu_);
        openAnswer_ = {status, std::move(error)};
    }
    void SetCloseAnswer(bool status, std::string error) {
        std::lock_guard lk(mu_);
        closeAnswer_ = {status, std::move(error)};
    }
    // The key is the complete request, command byte included. A second reply for the same request
    // replaces the first, which is how a test overrides what SetUp has stored.
    void SetReply(const std::string& request, std::string reply) {
        std::lock_guard lk(mu_);
        replies_[request] = std::move(reply);
    }
    // Cannot be taken back: GetPortList keeps failing until the fixture ends.
    void FailPortList() {
        std::lock_guard lk(mu_);
        portsFail_ = true;
    }
    // SerialOpen waits until Release (or the call is cancelled).
    void HoldOpen() {
        // Call it before the command starts; a SerialOpen that has already passed its wait is not
        // held any more.
        std::lock_guard lk(mu_);
        holdOpen_ = true;
    }
    void Release() {
        std::lock_guard lk(mu_);
        holdOpen_ = false;
        // Wakes all waiters because SerialOpen and WaitForCalls share cv_ while waiting for
        // different conditions; a single wake-up could go to the wrong one.
        cv_.notify_all();
    }
    // Waits (bounded) until at least `n` calls have arrived.
    bool WaitForCalls(std::size_t n) {
        std::unique_lock lk(mu_);
        // The condition is tested before the first wait, so calls that arrived earlier count and
        // are not missed. Returns false when the ten seconds pass first.
        return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }

    ::grpc::Status SayHello(::grpc::ServerContext*, const ovra::HelloRequest* req,
                            ovra::HelloReply* res) override {
        record("SayHello", req->name());
        // The suffix marks the text as the server's answer: "abc" comes back as "abctest", and a
        // call without a name as "test".
        res->set_message(req->name() + "test");
        return ::grpc::Status::OK;
    }
    ::grpc::Status GetPortList(::grpc::ServerContext*, const Empty*, ovra::PortList* res) override {
        // The call is recorded before the lock is taken here, since record() locks mu_ itself and
        // a std::mutex must not be locked twice by one thread. The other handlers that lock keep
        // the same order.
        record("GetPortList", "");
        std::lock_guard lk(mu_);
        if (portsFail_) return {::grpc::StatusCode::UNKNOWN, "get Port list fail"};
        res->add_ports("/dev/ttyUSB0");
        res->add_ports("/dev/ttyACM1");
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialSetName(::grpc::ServerContext*, const ovra::SerialName* req,
                                 ovra::SerialStatus* res) override {
        record("SerialSetName", req->name());
        std::lock_guard lk(mu_);
        name_ = req->name();
        res->set_status(true);
        res->set_error("Okay");
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialGetName(::grpc::ServerContext*, const Empty*,
                                 ovra::SerialName* res) override {
        record("SerialGetName", "");
        std::lock_guard lk(mu_);
        res->set_name(name_);
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialOpen(::grpc::ServerContext* ctx, const Empty*,
                              ovra::SerialStatus* res) override {
        record("SerialOpen", "");
        // A unique_lock because the wait below gives mu_ back while it sleeps. Otherwise Release,
        // WaitForCalls and Calls would block for as long as the open is held.
        std::unique_lock lk(mu_);
        // Bounded so that a broken test cannot hang the server's shutdown for long.
        cv_.wait_for(lk, std::chrono::seconds(20),
                     [&] { return !holdOpen_ || ctx->IsCancelled(); });
        res->set_status(openAnswer_.first);
        res->set_error(openAnswer_.second);
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialClose(::grpc::ServerContext*, const Empty*,
                               ovra::SerialStatus* res) override {
        record("SerialClose", "");
        std::lock_guard lk(mu_);
        res->set_status(closeAnswer_.first);
        res->set_error(closeAnswer_.second);
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialWrite(::grpc::ServerContext*, const ovra::SerialData* req,
                               ovra::SerialStatus* res) override {
        record("SerialWrite", req->data());
        // As the service does on an open link: true only for an empty request.
        res->set_status(req->data().empty());
        // The command prints this pair as "status false, okay" and still ends with status 0, so
        // for a write the false is no failure.
        res->set_error("okay");
        return ::grpc::Status::OK;
    }
    ::grpc::Status SerialRead(::grpc::ServerContext*, const ovra::SerialData* req,
                              ovra::SerialData* res) override {
        record("SerialRead", req->data());
        std::lock_guard lk(mu_);
        auto it = replies_.find(req->data());
        // A request without a stored reply gets an empty one and no gRPC error. The commands show
        // that as "(empty reply)", so a mistyped key in a test appears as that text.
        res->set_data(it == replies_.end() ? "" : it->second);
        return ::grpc::Status::OK;
    }

private:
    // Locks mu_ itself, so it must be called without the lock held. The notification serves
    // WaitForCalls, which waits for calls_ to grow.
    void record(std::string method, std::string data) {
        std::lock_guard lk(mu_);
        calls_.push_back({std::move(method), std::move(data)});
        cv_.notify_all();
    }

    std::mutex mu_;
    // Used with mu_ for two conditions: a held SerialOpen waits for holdOpen_ to fall,
    // WaitForCalls for enough entries in calls_.
    std::condition_variable cv_;
    std::vector<Call> calls_;                             // guarded by mu_
    std::map<std::string, std::string> replies_;          // guarded by mu_
    // Status and error text of the SerialOpen answer. The default, true without a text, is the
    // plain success printed as "link open".
    std::pair<bool, std::string> openAnswer_{true, ""};   // guarded by mu_
    std::pair<bool, std::string> closeAnswer_{true, ""};  // guarded by mu_
    std::string name_ = "/dev/ttyUSB0";                   // guarded by mu_
    bool portsFail_ = false;                              // guarded by mu_
    bool holdOpen_ = false;                               // guarded by mu_
};

struct Outcome {
    // Starts at a value that none of the tests expect (they expect 0, 1 or 2), so an outcome that
    // was never filled in cannot pass.
    int status = -1;
    std::string out, err;
};

// gtest builds a new fixture for each test, so replies and recorded calls start afresh every time.
// Inside one test they pile up over several run() calls.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. gRPC
        // writes the chosen number to port_ during BuildAndStart; until then port_ is 0 and
        // target() is of no use.
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&fake_);
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        // A port that could not be bound leaves 0 here. Stopping at once avoids a row of
        // misleading "not reachable" errors.
        ASSERT_NE(port_, 0);
        // The link status request is the byte 3 alone, without JSON. With rc 0 in the reply,
        // status prints "link open".
        fake_.SetReply("\x03", R"({"rc":0})");
        fake_.SetReply(kVersionRequest, kVersionReply);
        fake_.SetReply(kInfoRequest, kInfoReply);
        fake_.SetReply(kPresetRequest, kPresetReply);
        // The s suffix is essential: from a plain "\x00" std::string would stop at the zero byte
        // and become empty. With it the request has length 1 and the reply length 2.
        fake_.SetReply("\x00"s, "\x00\x02"s);
        // The two preset requests: the number-only one (byte 4) and the named one (byte 10).
        fake_.SetReply(kPresetCallRequest, R"({"rc":0})");
        fake_.SetReply(kPresetReadRequest, kPresetReadReply);
    }
    void TearDown() override {
        // Wakes a SerialOpen that a test left held; without this its handler could sleep on for up
        // to 20 seconds while the server is shutting down.
        fake_.Release();
        // Calls still running get two seconds to finish, after which gRPC cancels them.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }

    // Runs one command line as main would, with string streams in place of the terminal. The
    // target option goes in front, so a row may contain "--" or be empty: an empty one becomes a
    // line with global options only.
    Outcome run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"--target", target()});
        std::ostringstream out, err;
        Outcome o;
        o.status = ovractl::Run(argv, out, err);
        o.out = out.str();
        o.err = err.str();
        return o;
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // Declared before server_ and therefore destroyed after it, since the server keeps a pointer
    // to this service and calls into it until it is gone.
    FakeGreeter fake_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
};

struct CommandCase {
    // Becomes part of the gtest name, so it must be unique in the table and consist of letters and
    // digits without blanks.
    std::string label;
    std::vector<std::string> argv;
    // The complete list in order of arrival; a call too many fails the case just as a missing one
    // does.
    std::vector<Call> calls;
    std::string out;
};

// Takes the parameter from WithParamInterface and not from TestWithParam, because CommandsTest
// already derives from ::testing::Test and that base may occur only once.
class CommandCaseTest : public CommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandCaseTest, SendsTheRequestAndPrintsTheAnswer) {
    const CommandCase& c = GetParam();
    const Outcome o = run(c.argv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake_.Calls(), c.calls);
    EXPECT_EQ(o.out, c.out);
}

// Two blanks per level, members in the order received and one line end after the closing brace.
const std::string kVersionPretty =
    "{\n  \"method\": \"version\",\n  \"type\": \"readRsp\",\n  \"rc\": 0,\n"
    "  \"body\": {\n    \"version\": \"0.1.0\"\n  }\n}\n";

// Several rows reach the same bytes by different spellings: "9" in decimal, "0x0a" in hexadecimal,
// "preset get" for "preset read". In readWithoutCommandByte the first argument is JSON and goes
// out as it is, with no byte in front. The write row shows that the text after the byte need not
// be JSON. The status and preset-call rows expect {"rc":0} on one line, unlike the indented
// replies of version and read.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandCaseTest,
    ::testing::Values(
        CommandCase{"hello", {"hello", "abc"}, {{"SayHello", "abc"}}, "abctest\n"},
        CommandCase{"helloNoName", {"hello"}, {{"SayHello", ""}}, "test\n"},
        CommandCase{"ports", {"ports"}, {{"GetPortList", ""}}, "/dev/ttyUSB0\n/dev/ttyACM1\n"},
        CommandCase{"open", {"open"}, {{"SerialOpen", ""}}, "link open\n"},
        CommandCase{"close", {"close"}, {{"SerialClose", ""}}, "link closed\n"},
        CommandCase{"status", {"status"}, {{"SerialRead", "\x03"}}, "link open\n{\"rc\":0}\n"},
        CommandCase{"version", {"version"}, {{"SerialRead", kVersionRequest}}, kVersionPretty},
        CommandCase{"nameGet", {"name"}, {{"SerialGetName", ""}}, "/dev/ttyUSB0\n"},
        CommandCase{
            "nameSet", {"name", "COM7"}, {{"SerialSetName", "COM7"}}, "port name set to COM7\n"},
        CommandCase{"readDecimalByte",
                    {"read", "9", R"({"method":"version","type":"read","body":{}})"},
                    {{"SerialRead", kVersionRequest}},
                    kVersionPretty},
        CommandCase{"readHexByte",
                    {"read", "0x0a", R"({"method":"presetAll","type":"read","body":{}})"},
                    {{"SerialRead", kPresetRequest}},
                    "{\n  \"method\": \"presetAll\",\n  \"type\": \"readRsp\",\n  \"rc\": 1\n}\n"},
        CommandCase{"readEmptyReply",
                    {"read", "9", R"({"method":"version","type":"write","body":{}})"},
                    {{"SerialRead",
                      "\x09"
                      R"({"method":"version","type":"write","body":{}})"}},
                    "(empty reply)\n"},
        CommandCase{"readByteAloneBinaryReply",
                    {"read", "0"},
                    {{"SerialRead", "\x00"s}},
                    "(2 bytes, hex) 00 02\n"},
        CommandCase{"readWithoutCommandByte",
                    {"read", R"({"module":"foo"})"},
                    {{"SerialRead", R"({"module":"foo"})"}},
                    "(empty reply)\n"},
        CommandCase{
            "write", {"write", "5", "\x01"}, {{"SerialWrite", "\x05\x01"}}, "status false, okay\n"},
        CommandCase{"presetCallNumberOnly",
                    {"preset-call", "2"},
                    {{"SerialRead", kPresetCallRequest}},
                    "{\"rc\":0}\n"},
        CommandCase{"presetReadNamed",
                    {"preset", "read", "0x2"},
                    {{"SerialRead", kPresetReadRequest}},
                    "preset 2: rc 0, name \"Stage\", crc 0x1234\n"},
        CommandCase{"presetGetIsRead",
                    {"preset", "get", "2"},
                    {{"SerialRead", kPresetReadRequest}},
                    "preset 2: rc 0, name \"Stage\", crc 0x1234\n"}),
    [](const auto& p) { return p.param.label; });

// Whether the open succeeded is decided by the status alone. The error text only adds to the
// message, and a failure without one is reported as "no reason given".
TEST_F(CommandsTest, OpenReportsAFirstFailedScanOrTheFailure) {
    struct Case {
        bool status;
        std::string error;
        int exit;
        std::string out, err;
    };
    for (const Case& c :
         {Case{true, "No find Device", 0, "link open (after a first failed scan: No find Device)\n",
               ""},
          Case{false, "No find Device", 1, "", "ovractl: the link did not open: No find Device\n"},
          Case{false, "", 1, "", "ovractl: the link did not open: no reason given\n"}}) {
        // Replaces the answer of the row before, so the three rows can share one server.
        fake_.SetOpenAnswer(c.status, c.error);
        const Outcome o = run({"open"});
        EXPECT_EQ(o.status, c.exit) << c.error;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// Here the line was valid and the service reachable, but its answer was a refusal, an error or not
// what the command needs. That is status 1, apart from the 2 of a usage error.
TEST_F(CommandsTest, FailuresOfTheServiceEndWithStatus1AndSaySo) {
    struct Case {
        std::string label;
        // Changes the fake just before the command runs. Its effect lasts for the rows after it,
        // so a row has to set each answer it depends on itself.
        std::function<void()> arrange;
        std::vector<std::string> argv;
        std::string err;
    };
    const std::vector<Case> cases{
        {"unknown link status",
         [&] { fake_.SetReply("\x03", R"({"rc":5})"); },
         {"status"},
         "ovractl: unexpected link status reply: {\n  \"rc\": 5\n}\n"},
        {"close refused while an update runs",
         [&] { fake_.SetCloseAnswer(false, "Image Update is running"); },
         {"close"},
         "ovractl: the link did not close: Image Update is running\n"},
        {"scene read stopped by an update",
         [&] {
             // A scene read first sends "start" and then asks with "query" how far it has come, so
             // both requests need a reply. The start is accepted with rc 0; the stop shows up only
             // in the query.
             fake_.SetReply(
                 "\x10"
                 R"({"method":"start","type":"read","body":{}})",
                 R"({"method":"scene","type":"read","rc":0})");
             // The message takes its numbers from donetasks and numtasks, 1 and 6, and its reason
             // from err.
             fake_.SetReply(
                 "\x10"
                 R"({"method":"query","type":"read","body":{}})",
                 R"({"progress":166,"donetasks":1,"numtasks":6,)"
                 R"("err":"Image Update is running"})");
         },
         {"scene", "read"},
         "ovractl: the scene read stopped after 1 of 6 presets: Image Update is running\n"},
        {"link status not JSON",
         [&] { fake_.SetReply("\x03", ""); },
         {"status"},
         "ovractl: unexpected link status reply: (empty reply)\n"},
        {"no version",
         [&] { fake_.SetReply(kVersionRequest, ""); },
         {"version"},
         "ovractl: the service gave no version reply (empty reply)\n"},
        {"port list",
         [&] { fake_.FailPortList(); },
         {"ports"},
         "ovractl: GetPortList failed: get Port list fail\n"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const Outcome o = run(c.argv);
        EXPECT_EQ(o.status, 1) << c.label;
        EXPECT_EQ(o.err, c.err) << c.label;
        // Nothing may reach standard output on a failure, not even part of a scene, so a script
        // that redirects the output never stores half an answer.
        EXPECT_EQ(o.out, "") << c.label;
    }
}

TEST_F(CommandsTest, UsageErrorsEndWithStatus2BeforeAnyCall) {
    struct Case {
        std::vector<std::string> argv;
        // Only the beginning is compared, because the rest of the message, such as the accepted
        // range, is not the subject here.
        std::string err;  // the error output begins so
    };
    for (const Case& c : {
             Case{{"read", "256", "{}"}, "ovractl: bad command byte \"256\""},
             Case{{"write", "x"}, "ovractl: bad command byte \"x\""},
             Case{{"read"}, "ovractl: read needs an argument: <byte> [json]"},
             Case{{"status", "extra"}, "ovractl: too many arguments for status (it takes none)"},
             Case{{"hello", "a", "b"}, "ovractl: too many arguments for hello: [name]"},
             Case{{"status", "--count", "3"}, "ovractl: status takes no option --count"},
             Case{{"frobnicate"}, "ovractl: unknown command \"frobnicate\""},
             Case{{}, "ovractl: no command given"},
         }) {
        const Outcome o = run(c.argv);
        EXPECT_EQ(o.status, 2) << c.err;
        // rfind with position 0 looks at the very start only and gives 0 or npos, which makes it a
        // "starts with" test. The 0u matches its unsigned result type.
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    }
    // Checked once after the loop: the record covers every row, so one call from any of them would
    // show.
    EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(CommandsTest, AnUnreachableServiceIsNamed) {
    // A port that was free a moment ago: nothing listens there.
    asio::io_context io;
    // Port 0 makes the system pick a free port. The acceptor is there only to learn its number,
    // which has to be read before close(), as a closed socket has no local endpoint.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string target = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();

    std::ostringstream out, err;
    const int status =
        ovractl::Run(std::vector<std::string>{"--target", target, "status"}, out, err);
    EXPECT_EQ(status, 1);
    // The target must be named in the message; what follows it is not checked.
    EXPECT_EQ(err.str().rfind("ovractl: the ovra service is not reachable at " + target, 0), 0u)
        << err.str();
}

TEST_F(CommandsTest, ACallWithoutAnswerEndsAtItsDeadline) {
    fake_.HoldOpen();
    // 0.2 is 200 ms, far below the 20 seconds for which the fake can hold the call, so the
    // client's deadline ends it first. The message repeats the time in seconds.
    const Outcome o = run({"--timeout", "0.2", "open"});
    fake_.Release();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ovractl: no answer to SerialOpen from the ovra service at " + target() +
                         " within 0.2 s\n");
}

// Passes a stop token to Run, as main does, and requests the stop while SerialOpen is waiting in
// the fake.
TEST_F(CommandsTest, AStopRequestCancelsTheCallInFlight) {
    fake_.HoldOpen();
    std::stop_source stop;
    std::ostringstream out, err;
    // Written by the other thread without a lock; it may be read only after join(), as may out and
    // err.
    int status = -1;
    // Declared after everything its lambda refers to, so it is destroyed first. The destructor of
    // a jthread joins, which keeps those variables alive long enough even when the ASSERT below
    // returns early.
    std::jthread caller([&] {
        status = ovractl::Run(std::vector<std::string>{"--target", target(), "open"}, out, err,
                              stop.get_token());
    });
    // Once the call is in the fake, stop.
    const bool arrived = fake_.WaitForCalls(1);
    // Requested before the ASSERT on purpose: if the call never arrived, returning first would
    // leave the join waiting for a Run that nobody had told to stop.
    stop.request_stop();
    ASSERT_TRUE(arrived);
    caller.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "ovractl: SerialOpen cancelled\n");
}

TEST_F(CommandsTest, SessionRunsItsScriptPrintingRequestsAndAnswers) {
    const Outcome o = run({"session"});
    EXPECT_EQ(o.status, 0) << o.err;
    // A session passes one step after the other through the same server, so the order of this list
    // is the order of the script.
    const std::vector<Call> want{{"SayHello", "ovractl"},      {"SerialOpen", ""},
                                 {"SerialRead", "\x03"},       {"SerialRead", kVersionRequest},
                                 {"SerialRead", kInfoRequest}, {"SerialRead", kPresetRequest}};
    EXPECT_EQ(fake_.Calls(), want);
    // Each step is echoed as a command line, with the JSON in single quotes as a shell needs it,
    // followed by its answer. A blank line separates the steps and none follows the last. The
    // echoed 8 and 10 are the command bytes 0x08 and 0x0a of the two requests.
    const std::string expected =
        "> ovractl hello ovractl\novractltest\n\n"
        "> ovractl open\nlink open\n\n"
        "> ovractl status\nlink open\n{\"rc\":0}\n\n"
        "> ovractl version\n" +
        kVersionPretty +
        "\n"
        "> ovractl read 8 '{\"method\":\"info\",\"type\":\"read\",\"body\":{}}'\n"
        "{\n  \"method\": \"Info\",\n  \"type\": \"readRsp\",\n  \"rc\": 0,\n  \"body\": {\n"
        "    \"name\": \"LV-12K\",\n    \"sw_ver\": \"1.2\",\n    \"sw_crc\": 7,\n"
        "    \"hw_ver\": \"B\"\n  }\n}\n\n"
        "> ovractl read 10 '{\"method\":\"presetAll\",\"type\":\"read\",\"body\":{}}'\n"
        "{\n  \"method\": \"presetAll\",\n  \"type\": \"readRsp\",\n  \"rc\": 1\n}\n";
    EXPECT_EQ(o.out, expected);
}

TEST_F(CommandsTest, SessionStopsAtTheFirstFailingStep) {
    fake_.SetOpenAnswer(false, "No find Device");
    const Outcome o = run({"session"});
    EXPECT_EQ(o.status, 1);
    // The list ends with SerialOpen: neither the status nor a later request may be sent once the
    // open has failed.
    EXPECT_EQ(fake_.Calls(), (std::vector<Call>{{"SayHello", "ovractl"}, {"SerialOpen", ""}}));
    // The failing step is named, followed by the same text that the open command gives on its own.
    EXPECT_EQ(o.err,
              "ovractl: session stopped at \"open\": the link did not open: No find Device\n");
}

TEST_F(CommandsTest, EveryCommandHasItsHelp) {
    const Outcome all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    // Takes the names from the program itself, so a command added there is checked here without a
    // change to this test.
    for (const std::string& path : CommandPaths()) {
        std::vector<std::string> words;
        std::istringstream split(path);
        for (std::string word; split >> word;) words.push_back(word);
        // The general help is searched for one-word commands only; a path such as "preset store"
        // is not looked for there. The line end and two blanks in the search make sure the name
        // begins a line of the list and does not merely occur in some description.
        if (words.size() == 1) {
            EXPECT_NE(all.out.find("\n  " + path), std::string::npos) << path;
        }
        std::vector<std::string> withFlag = words, viaHelp{"help"};
        withFlag.push_back("--help");
        viaHelp.insert(viaHelp.end(), words.begin(), words.end());
        // Both ways, "preset store --help" and "help preset store", must work without the
        // arguments the command otherwise needs.
        for (const auto& argv : {withFlag, viaHelp}) {
            const Outcome one = run(argv);
            EXPECT_EQ(one.status, 0) << path;
            EXPECT_EQ(one.out.rfind("Usage: ovractl [options] " + path, 0), 0u) << one.out;
        }
    }
    EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace ovractl
