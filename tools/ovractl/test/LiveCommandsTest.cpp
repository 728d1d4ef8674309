// The live-tuning commands against a fake ovra.Greeter: each must send its typed setter with
// the fields given on the command line and report the service's answer.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "ovra.grpc.pb.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {

// Records each typed setter as "Method: <fields>" and answers with a settable status.
// Threads: gRPC runs the handlers on its own threads; everything is under mu_.
class FakeGreeter final : public ovra::Greeter::Service {
public:
    // Returns a copy made under the lock, so a test can compare it while gRPC threads may still be
    // appending.
    std::vector<std::string> Calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Sets what record puts into the replies that follow. Both strings change under one lock, so
    // no reply can pair a new status with an old error.
    void Answer(std::string status, std::string error) {
        std::lock_guard lk(mu_);
        status_ = std::move(status);
        error_ = std::move(error);
    }

    ::grpc::Status AmpBiquadSet(::grpc::ServerContext*, const ovra::AmpBiquad* r,
                                ovra::AmpStatus* s) override {
        return record("AmpBiquadSet", *r, s);
    }
    ::grpc::Status AmpBiquadsSet(::grpc::ServerContext*, const ovra::AmpBiquads* r,
                                 ovra::AmpStatus* s) override {
        return record("AmpBiquadsSet", *r, s);
    }
    ::grpc::Status AmpMixerSet(::grpc::ServerContext*, const ovra::AmpMixer* r,
                               ovra::AmpStatus* s) override {
        return record("AmpMixerSet", *r, s);
    }
    ::grpc::Status AmpLimitSet(::grpc::ServerContext*, const ovra::AmpLimit* r,
                               ovra::AmpStatus* s) override {
        return record("AmpLimitSet", *r, s);
    }
    ::grpc::Status AmpDelaySet(::grpc::ServerContext*, const ovra::AmpDelay* r,
                               ovra::AmpStatus* s) override {
        return record("AmpDelaySet", *r, s);
    }

private:
    ::grpc::Status record(const char* method, const google::protobuf::Message& req,
                          ovra::AmpStatus* res) {
        // Held for the whole body: the stored call and the answer given to it belong to the same
        // moment.
        std::lock_guard lk(mu_);
        // The text form lists set fields in field-number order and leaves out plain fields at
        // their default value. A gain of 0 therefore does not show up in the recorded call.
        calls_.push_back(std::string(method) + ": " + req.ShortDebugString());
        res->set_status(status_);
        res->set_error(error_);
        // The RPC itself succeeds even for a "fail" answer. A refusal travels only in the
        // AmpStatus message, so a command has to read that message and not just the RPC result.
        return ::grpc::Status::OK;
    }

    std::mutex mu_;
    std::vector<std::string> calls_;  // guarded by mu_
    // A test that never calls Answer gets this success reply.
    std::string status_ = "okay";     // guarded by mu_
    std::string error_;               // guarded by mu_
};

// What one run of the tool left behind: its exit status and the text of both streams. The -1
// matches no status expected here.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class LiveCommandsTest : public ::testing::Test {
protected:
    // Starts a real server on loopback for each test. Port 0 lets the system choose a free port,
    // and gRPC stores the choice in port_ while BuildAndStart runs, so run can build a usable
    // target only after this.
    void SetUp() override {
        ::grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&fake_);
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override {
        // Calls still in progress after two seconds are cancelled rather than left to finish at
        // their own pace.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }

    // Runs the tool in this process with the target option put before the command words. argv is
    // taken by value, so the insertion leaves the caller's case untouched.
    Outcome run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"--target", "127.0.0.1:" + std::to_string(port_)});
        std::ostringstream out, err;
        Outcome o;
        o.status = ovractl::Run(argv, out, err);
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    // Declared before server_ and so destroyed after it: the server holds a plain pointer to the
    // service, which must outlive it.
    FakeGreeter fake_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
};

// The argv holds only the command and its arguments; run adds the target.
struct LiveCase {
    const char* label;
    std::vector<std::string> argv;
    std::string call;  // the one call the service receives
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface instead of TestWithParam.
class LiveCommandCaseTest : public LiveCommandsTest,
                            public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveCommandCaseTest, SendsItsSetterAndPrintsOkay) {
    const Outcome o = run(GetParam().argv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "okay\n");
    // Comparing the whole list also catches a command that sends its setter twice or sends another
    // one as well.
    EXPECT_EQ(fake_.Calls(), std::vector<std::string>{GetParam().call});
}

// Expected texts follow the message, not the command line: in "biquad 2 5 1000 ..." the 5 is
// printed last, as ibiquad. Defaults vanish, so the first of two biquads shows no ibiquad while
// the second shows 1. With --len 3 and one biquad given, len stays 3.
INSTANTIATE_TEST_SUITE_P(
    Commands, LiveCommandCaseTest,
    ::testing::Values(
        LiveCase{"BiquadByTypeName",
                 {"biquad", "2", "5", "1000", "-3.5", "0.71", "HIGHPASS1"},
                 "AmpBiquadSet: channel: 2 frequency: 1000 gain: -3.5 quality: 0.71 type: "
                 "HIGHPASS1 ibiquad: 5"},
        LiveCase{"BiquadByTypeNumber",
                 {"biquad", "15", "38", "20", "0", "1", "11"},
                 "AmpBiquadSet: channel: 15 frequency: 20 quality: 1 type: EQUALIZER ibiquad: 38"},
        LiveCase{"BiquadsOnePerArgumentInStageOrder",
                 {"biquads", "0", "1000,-3.5,0.71,4", "2000,3,1,EQUALIZER"},
                 "AmpBiquadsSet: len: 2 biquads { frequency: 1000 gain: -3.5 "
                 "quality: 0.71 type: HIGHPASS1 } biquads { frequency: 2000 gain: 3 quality: 1 "
                 "type: EQUALIZER ibiquad: 1 }"},
        LiveCase{"BiquadsWithAnnouncedLength",
                 {"biquads", "1", "--len", "3", "100,0,1,1"},
                 "AmpBiquadsSet: channel: 1 len: 3 biquads { channel: 1 frequency: 100 quality: "
                 "1 type: BYPASS }"},
        LiveCase{"MixerLevelsInInputOrder",
                 {"mixer", "2", "1.9", "-0.5"},
                 "AmpMixerSet: channel: 2 output: 1.9 output: -0.5"},
        LiveCase{"LimiterFourValues",
                 {"limiter", "3", "-3.7", "-6", "10", "250"},
                 "AmpLimitSet: channel: 3 gain: -3.7 threshold: -6 attack: 10 release: 250"},
        LiveCase{"DelayWithBypassFlag",
                 {"delay", "5", "300", "--bypass"},
                 "AmpDelaySet: channel: 5 bypass: true sample: 300"}),
    [](const ::testing::TestParamInfo<LiveCase>& tp) { return std::string(tp.param.label); });

// Each row spoils one thing, such as a word in place of a number, an unknown type name, or three
// values where four are needed. Status 2 marks a usage error, apart from the 1 of a refused call.
TEST_F(LiveCommandsTest, BadValuesAreUsageErrorsAndSendNothing) {
    const std::vector<std::vector<std::string>> bad{
        {"biquad", "0", "0", "1000", "loud", "0.7", "4"},
        {"biquad", "0", "0", "1000", "1", "0.7", "WOBBLE"},
        {"biquad", "0", "0", "70000", "1", "0.7", "4"},
        {"biquads", "0", "1000,1,0.7"},
        {"mixer", "0", "nan"},
        {"delay", "0", "-1"},
        {"limiter", "0", "1", "2", "3"},
    };
    for (const auto& argv : bad) {
        const Outcome o = run(argv);
        EXPECT_EQ(o.status, 2) << argv[0] << ": " << o.err;
    }
    // Checked once after the loop, since the fake keeps its calls across all rows.
    EXPECT_TRUE(fake_.Calls().empty());
}

// The request arrives and is answered, so this is status 1 and not 2. The error text must carry
// both the method name and the service's reason, and "okay" must not be printed.
TEST_F(LiveCommandsTest, AFailAnswerIsAFailureWithTheServicesReason) {
    fake_.Answer("fail", "Amp refused the biquads: rc 5");
    const Outcome o = run({"biquads", "0", "1000,-3.5,0.71,4"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("AmpBiquadsSet answered fail: Amp refused the biquads: rc 5"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace ovractl
