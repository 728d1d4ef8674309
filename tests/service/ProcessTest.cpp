// The ovra program as a user starts it: environment, exit statuses, console and log lines,
// the MQTT banner and a held MQTT port, a small stack limit.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "RawClient.h"
#include "common_testing/Eventually.h"
#include "mqtt/Broker.h"
#include "ovra.grpc.pb.h"
#include "testsupport/Subprocess.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

// Each test runs the program in a directory of its own, named after the process id and the test,
// so that parallel runs do not see each other's log files.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ovra-process-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left. The directory is not
        // created here.
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // For each variable, nullopt stands for "not set" and an empty string for "set but empty"; the
    // tests treat these as different cases.
    std::unique_ptr<Subprocess> start(std::optional<std::string> level,
                                      std::optional<std::string> port,
                                      std::optional<std::string> reflection = std::nullopt) {
        return std::make_unique<Subprocess>(Subprocess::Options{
            .argv = {OVRA_BINARY},
            .workDir = dir_,
            .env = {{"OVRA_AMP_LOG_LEVEL", level},
                    {"OVRA_AMP_GRPC_PORT", port},
                    {"OVRA_AMP_GRPC_REFLECTION", reflection}},
        });
    }

    // Returns false on any failure instead of failing the test, so that callers can poll it while
    // the service starts. The deadline bounds each try to 5 s.
    static bool sayHello(int port) {
        auto stub = ovra::Greeter::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        ovra::HelloRequest req;
        req.set_name("abc");
        ovra::HelloReply res;
        return stub->SayHello(&ctx, req, &res).ok() && res.message() == "abctest";
    }

    // The program's working directory, where it writes swdl.log.
    fs::path dir_;
};

// A gRPC tool's side of server reflection (grpc.reflection.v1alpha), spoken with the generic
// stub: the test knows the reflection messages by their field numbers only, so that it links
// no second copy of their schema.
class ReflectionClient {
public:
    explicit ReflectionClient(int port)
        : stub_(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                      ::grpc::InsecureChannelCredentials())) {}

    /// One request (a ServerReflectionRequest with one field set) and its response's fields.
    ::testing::AssertionResult Ask(int requestField, const std::string& value,
                                   google::protobuf::UnknownFieldSet& response) {
        // A set of unknown fields is written in the normal wire format, so a field number and its
        // bytes are enough to form a valid request.
        google::protobuf::UnknownFieldSet request;
        request.AddLengthDelimited(requestField, value);
        std::string requestBytes;
        request.SerializeToString(&requestBytes);

        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        ::grpc::CompletionQueue cq;
        auto call = stub_.PrepareCall(
            &ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
        // The operations run strictly one after another, each with its own tag, so await can
        // insist on the tag it expects.
        call->StartCall(tag(1));
        if (!await(cq, 1)) return ::testing::AssertionFailure() << "the call did not start";
        ::grpc::Slice slice(requestBytes);
        // The generic stub sends raw bytes, so the request is serialized by hand and wrapped in a
        // buffer.
        call->Write(::grpc::ByteBuffer(&slice, 1), tag(2));
        if (!await(cq, 2)) return ::testing::AssertionFailure() << "the request was not sent";
        ::grpc::ByteBuffer reply;
        call->Read(&reply, tag(3));
        // Kept for later instead of returning at once: the reason for a missing reply is known
        // only after Finish has filled in the status.
        const bool answered = await(cq, 3);
        // Says that no further request follows, so that the server can end the stream and Finish
        // can complete.
        call->WritesDone(tag(4));
        (void)await(cq, 4);
        ::grpc::Status status;
        call->Finish(&status, tag(5));
        (void)await(cq, 5);
        cq.Shutdown();
        // This is the path taken when the service does not offer reflection: the stream ends
        // without a message.
        if (!answered) {
            return ::testing::AssertionFailure() << "no response: " << status.error_message();
        }
        // A reply may arrive in several pieces, which are joined before parsing.
        std::vector<::grpc::Slice> slices;
        if (!reply.Dump(&slices).ok()) return ::testing::AssertionFailure() << "unreadable reply";
        std::string bytes;
        for (const auto& part : slices)
            bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
        // Callers pass the same set to several requests, so the fields of the earlier response are
        // dropped first.
        response.Clear();
        if (!response.ParseFromString(bytes)) {
            return ::testing::AssertionFailure() << "the response is no protobuf message";
        }
        return ::testing::AssertionSuccess();
    }

    /// The length-delimited values of one field of a message, in order.
    static std::vector<std::string> Values(const google::protobuf::UnknownFieldSet& message,
                                           int field) {
        std::vector<std::string> values;
        for (int i = 0; i < message.field_count(); ++i) {
            const auto& f = message.field(i);
            // Both the number and the wire type must match, since length_delimited may be read
            // only from a field of that type. Repeated fields give one value each.
            if (f.number() == field &&
                f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
                values.push_back(f.length_delimited());
            }
        }
        return values;
    }

    /// The length-delimited values of one field of a sub-message given as its bytes.
    static std::vector<std::string> Values(const std::string& bytes, int field) {
        // Lets a caller step down through nested messages, because an unknown sub-message is just
        // the bytes of its field.
        google::protobuf::UnknownFieldSet message;
        EXPECT_TRUE(message.ParseFromString(bytes));
        return Values(message, field);
    }

private:
    // The tags are small numbers in pointer form; they are compared and never dereferenced.
    static void* tag(std::intptr_t n) { return reinterpret_cast<void*>(n); }
    // True only if an event came within 10 s, carries the expected tag and reports success. For a
    // read, a false ok means that no message came.
    static bool await(::grpc::CompletionQueue& cq, std::intptr_t expected) {
        void* got = nullptr;
        bool ok = false;
        const auto status = cq.AsyncNext(&got, &ok, std::chrono::system_clock::now() + 10s);
        return status == ::grpc::CompletionQueue::GOT_EVENT && got == tag(expected) && ok;
    }

    ::grpc::GenericStub stub_;
};

TEST_F(ProcessTest, InterruptEndsWithStatusZero) {
    struct Case {
        std::optional<std::string> level;
        bool infoShown;
    } cases[] = {{std::nullopt, true}, {"DEBUG", true}, {"Warn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.value_or("(unset)"));
        const int port = testsupport::FreeTcpPort();
        auto ovra = start(c.level, std::to_string(port));
        // Awaited for every level, "Warn" included, so this line does not depend on the level.
        ASSERT_TRUE(ovra->WaitForOutput("DefaultLogger init success", 10s));
        if (c.infoShown) {
            ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
        }
        // The gRPC task logs only at info; with "Warn" the service is up once it answers.
        bool answered = false;
        // Up to 50 tries with pauses of 100 ms. The signal below has to meet a running server, not
        // one that is still starting.
        for (int i = 0; i < 50 && !answered; ++i) {
            answered = sayHello(port);
            if (!answered) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(answered);
        ovra->Signal(SIGINT);
        ASSERT_EQ(ovra->Wait(10s), 0) << ovra->Stdout();
        const std::string out = ovra->Stdout();
        EXPECT_NE(
            out.find(
                R"({"level":"error","message":"Authentication service terminated: interrupt","ts":")"),
            std::string::npos)
            << out;
        // The very last output, with no newline after it, shows that the program ran its orderly
        // end and was not cut off by the signal.
        EXPECT_TRUE(out.ends_with("Main defer start")) << out;
        // Checked in both directions: the line must be there when info is shown and must be
        // missing with "Warn".
        EXPECT_EQ(out.find("Authentication gRPC service started, exposed port " +
                           std::to_string(port)) != std::string::npos,
                  c.infoShown)
            << out;
        EXPECT_TRUE(fs::exists(dir_ / "swdl.log"));
        // Otherwise the next case would find this case's swdl.log and pass without writing one.
        fs::remove_all(dir_);
    }
}

TEST_F(ProcessTest, EmptyPortTakesTheDefault) {
    // Both variables are set but empty, so the level falls back to its default as well. Port 5001
    // must be free on the machine.
    auto ovra = start("", "");
    ASSERT_TRUE(ovra->WaitForOutput("Authentication gRPC service started, exposed port 5001", 10s));
    EXPECT_TRUE(sayHello(5001));
    ovra->Signal(SIGINT);
    EXPECT_EQ(ovra->Wait(10s), 0);
}

TEST_F(ProcessTest, UnknownLogLevelExitsWithStatusOneBeforeOpeningAnything) {
    auto ovra = start("trace", std::nullopt);
    ASSERT_EQ(ovra->Wait(10s), 1);
    // The logger was never set up, so the message goes to stderr alone.
    EXPECT_EQ(ovra->Stdout(), "");
    const std::string err = ovra->Stderr();
    // The whole of stderr must be this single line: a date and time, then the JSON record.
    std::regex line(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \{"level":"error","message":"unrecognized log level: trace","ts":"[^"]+"\}\n$)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    // The level is checked before the log file is opened, so a refused start leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "swdl.log"));
}

TEST_F(ProcessTest, PortInUseExitsWithStatusOne) {
    // Holds a port of the system's choosing: addr has port 0, so bind picks a free one, and
    // getsockname below tells which.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // A port that is taken and a text that is no port end the same way, with the same message and
    // status 1.
    for (const std::string& bad : {port, std::string("notaport")}) {
        auto ovra = start(std::nullopt, bad);
        ASSERT_EQ(ovra->Wait(20s), 1) << ovra->Stdout();
        EXPECT_NE(ovra->Stdout().find("\"message\":\"Failed to listen on port " + bad + ": "),
                  std::string::npos)
            << ovra->Stdout();
    }
    ::close(fd);
}

TEST_F(ProcessTest, HeldMqttPortDoesNotStopTheServiceAndTheBannerReachesSubscribers) {
    // Another program holds port 1883: here an MQTT broker in this test, with a subscriber of
    // "mcu/log" that is there before the service starts.
    mqtt::BrokerOptions options;
    options.port = 1883;
    mqtt::Broker other(options);
    ASSERT_TRUE(other.AddListener().Ok()) << "port 1883 must be free for this test";
    ASSERT_TRUE(other.Serve().Ok());
    // SetUp only removes the directory, and the subscriber's own one lies below it.
    fs::create_directories(dir_);
    // The subscriber ends by itself with status 0 after one message, or with an error after 30 s,
    // so its exit status alone tells whether the banner came.
    Subprocess subscriber(Subprocess::Options{
        .argv = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", "mcu/log", "-C",
                 "1", "-W", "30", "-V", "311"},
        .workDir = dir_ / "sub",
        .env = {},
    });
    // mosquitto_sub has subscribed once the broker counts its subscription.
    for (int i = 0; i < 100; ++i) {
        // Waits up to 100 * 50 ms = 5 s. A service started before the subscription exists could
        // publish its banner to nobody.
        auto stats = other.Stats();
        if (stats.Ok() && stats->subscriptions == 1) break;
        std::this_thread::sleep_for(50ms);
    }

    const int port = testsupport::FreeTcpPort();
    auto ovra = start(std::nullopt, std::to_string(port));
    ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
    // Can be checked at once because the MQTT failure is logged before the gRPC line awaited
    // above.
    EXPECT_NE(ovra->Stdout().find(R"({"level":"error","message":"Failed to listen on port MQTT")"),
              std::string::npos);
    EXPECT_TRUE(sayHello(port));

    // The service could not open its own broker, so the banner went to whichever broker holds the
    // port, here the one in this test.
    ASSERT_EQ(subscriber.Wait(30s), 0) << subscriber.Stderr();
    std::regex banner(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: ============MCU Console Log =====================\n$)");
    EXPECT_TRUE(std::regex_match(subscriber.Stdout(), banner)) << subscriber.Stdout();
    ovra->Signal(SIGINT);
    EXPECT_EQ(ovra->Wait(10s), 0);
}

// The service started with a 2 MiB stack limit (the usual stack of a Windows thread) takes one
// SUBSCRIBE and one PUBLISH of the longest topic a packet carries, 65 535 '/' (65 536 empty
// levels): the message reaches its subscriber, and MQTT and gRPC clients are served on.
TEST_F(ProcessTest, DeepestTopicUnderASmallStackLimitLeavesTheServiceServing) {
    using mqtt::test::ClientConnect;
    using mqtt::test::Msg;
    using mqtt::test::RawClient;
    const int port = testsupport::FreeTcpPort();
    // ulimit counts in KiB, so 2048 is 2 MiB. exec puts the service in the shell's place, so the
    // signal and the exit status at the end are the service's own and not the shell's.
    Subprocess ovra(Subprocess::Options{
        .argv = {"/bin/sh", "-c", std::string("ulimit -s 2048 && exec ") + OVRA_BINARY},
        .workDir = dir_,
        .env = {{"OVRA_AMP_GRPC_PORT", std::to_string(port)}},
    });
    ASSERT_TRUE(ovra.WaitForOutput("exposed port", 10s));
    // If another broker held the port, the clients below would talk to that one and the test would
    // say nothing about the service.
    ASSERT_EQ(ovra.Stdout().find("Failed to listen on port MQTT"), std::string::npos)
        << "port 1883 must be free for this test";

    // An MQTT string carries its length in two bytes, so 65535 is the most it can hold. Each '/'
    // separates two levels, hence one level more than there are slashes.
    const std::string deep(65535, '/');
    RawClient client(1883);
    ASSERT_TRUE(client.Handshake(ClientConnect("deep")));
    // The client subscribes to the same topic it then publishes, so one connection takes the deep
    // topic through both the subscribing and the delivering side.
    ASSERT_TRUE(client.Subscribe(1, {{deep, 0}}));
    ASSERT_TRUE(client.Send(Msg(deep, "deep")));
    EXPECT_TRUE(client.ExpectPublish(deep, "deep"));

    // A new client with an ordinary wildcard topic shows that the broker still accepts connections
    // and matches topics after the deep one.
    RawClient next(1883);
    ASSERT_TRUE(next.Handshake(ClientConnect("next")));
    ASSERT_TRUE(next.Subscribe(1, {{"a/+", 0}}));
    ASSERT_TRUE(next.Send(Msg("a/b", "served")));
    EXPECT_TRUE(next.ExpectPublish("a/b", "served"));
    EXPECT_TRUE(sayHello(port));
    ovra.Signal(SIGINT);
    // Status 0 also rules out a crash after the last answer.
    EXPECT_EQ(ovra.Wait(10s), 0) << ovra.Stderr();
}

TEST_F(ProcessTest, ReflectionIsServedOnlyWhenAskedFor) {
    struct Case {
        std::optional<std::string> setting;
        bool served;
    } cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        const int port = testsupport::FreeTcpPort();
        auto ovra = start(std::nullopt, std::to_string(port), c.setting);
        ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
        // The service must answer an ordinary call first, so that a failed Ask means "no
        // reflection" and not "not up yet".
        ASSERT_TRUE(common_testing::Eventually([&] { return sayHello(port); }, 10s, "an answer"));
        google::protobuf::UnknownFieldSet response;
        // "*" is only a filler: the request to list services needs its field to be set.
        EXPECT_EQ(ReflectionClient(port).Ask(7, "*", response), c.served);
        ovra->Signal(SIGINT);
        EXPECT_EQ(ovra->Wait(10s), 0);
    }
}

TEST_F(ProcessTest, ReflectionDescribesTheGreeterWithoutTheSchemaFile) {
    // Request fields: file_containing_symbol = 4, list_services = 7. Response fields:
    // file_descriptor_response = 4 (file_descriptor_proto = 1), list_services_response = 6
    // (service = 1, its name = 1).
    const int port = testsupport::FreeTcpPort();
    auto ovra = start(std::nullopt, std::to_string(port), "1");
    ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
    ReflectionClient client(port);

    google::protobuf::UnknownFieldSet response;
    ASSERT_TRUE(client.Ask(7, "*", response));
    std::vector<std::string> services;
    // The names lie three levels deep: the list in the response, each service in the list, and the
    // name in each service.
    for (const auto& list : ReflectionClient::Values(response, 6)) {
        for (const auto& service : ReflectionClient::Values(list, 1)) {
            for (const auto& name : ReflectionClient::Values(service, 1)) {
                services.push_back(name);
            }
        }
    }
    EXPECT_NE(std::find(services.begin(), services.end(), "ovra.Greeter"), services.end())
        << ::testing::PrintToString(services);

    ASSERT_TRUE(client.Ask(4, "ovra.Greeter", response));
    const auto files = ReflectionClient::Values(response, 4);
    // One response field is expected, which may itself hold several files.
    ASSERT_EQ(files.size(), 1u);
    // The schema the service describes is the one this test was built with, method by method.
    const auto* expected = ovra::HelloRequest::descriptor()->file()->FindServiceByName("Greeter");
    ASSERT_NE(expected, nullptr);
    bool found = false;
    for (const auto& bytes : ReflectionClient::Values(files[0], 1)) {
        google::protobuf::FileDescriptorProto file;
        ASSERT_TRUE(file.ParseFromString(bytes));
        // The answer may include files that the schema imports; only the service's own package is
        // compared.
        if (file.package() != "ovra") continue;
        for (const auto& service : file.service()) {
            if (service.name() != "Greeter") continue;
            found = true;
            // The counts must agree before the loop below uses one index for both lists.
            ASSERT_EQ(service.method_size(), expected->method_count());
            for (int i = 0; i < expected->method_count(); ++i) {
                SCOPED_TRACE(expected->method(i)->name());
                EXPECT_EQ(service.method(i).name(), expected->method(i)->name());
                // A file descriptor writes type names with a leading dot, as in
                // ".ovra.HelloRequest", while full_name gives them without it.
                EXPECT_EQ(service.method(i).input_type(),
                          "." + expected->method(i)->input_type()->full_name());
                EXPECT_EQ(service.method(i).output_type(),
                          "." + expected->method(i)->output_type()->full_name());
            }
        }
    }
    // Without this the test would pass if the loops above met no Greeter and so compared nothing.
    EXPECT_TRUE(found) << "no ovra.Greeter in the described files";

    ovra->Signal(SIGINT);
    EXPECT_EQ(ovra->Wait(10s), 0);
}

}  // namespace
