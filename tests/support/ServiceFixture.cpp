/*
 * Builds the whole service for one test and takes it down again. SetUp() starts the simulator,
 * hands its port to the device link object, puts the service and the Greeter on top and serves
 * them on a free loopback port, to which the stub then connects. Each layer keeps using the one
 * below, so building goes upwards and TearDown() goes downwards. The port list is shared between
 * the link and the fixture, which is how Replug() and ShowPorts() change what the service sees
 * while it runs. The remaining methods wrap single client calls.
 */
#include "testsupport/ServiceFixture.h"

#include <grpcpp/generic/generic_stub.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "amp/AmpService.h"
#include "amp/api/grpc/Server.h"

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The USB serial ports of the machine: the simulator's port by default; Replug and ShowPorts
// change them.
//
// Threads: listed by the service's tasks while the test thread may change the names; one lock.
class SimulatorPort final : public platform::PortLister {
public:
    explicit SimulatorPort(std::string name) : names_{std::move(name)} {}
    platform::PortListing List() override {
        platform::PortListing listing;
        // Held for the whole loop, so a listing shows either the old names or the new ones, never
        // a mixture.
        std::lock_guard lk(mu_);
        for (const auto& name : names_) {
            platform::PortInfo port;
            port.Name = name;
            port.IsUSB = true;
            listing.Ports.push_back(port);
        }
        return listing;
    }
    void SetNames(std::vector<std::string> names) {
        std::lock_guard lk(mu_);
        names_ = std::move(names);
    }

private:
    std::mutex mu_;
    std::vector<std::string> names_;  // guarded by mu_
};

namespace {

// Must be called while a test runs, as there is no current test info otherwise. The process id
// keeps test processes that run side by side apart. Parameterized tests have '/' in their names,
// which would make nested folders: suite "A/Link" with test "Opens/0" in process 42 gives
// "ovra-test-42-A_Link-Opens_0".
std::string testFolderName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return "ovra-test-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace

ampsim::SimOptions ServiceFixture::SimulatorOptions() const {
    ampsim::SimOptions options;
    options.LinePause = 1ms;
    return options;
}

void ServiceFixture::SetUp() {
    dir_ = fs::temp_directory_path() / testFolderName();
    // Process ids come round again, so a folder left by an earlier run may have the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    auto device = std::make_unique<ampsim::Device>();
    // The pointer is taken before the move, since the simulator owns the device from then on. It
    // is valid only as long as that simulator lives.
    device_ = device.get();
    auto sim = ampsim::Simulator::Start(SimulatorOptions(), std::move(device));
    // A failed ASSERT leaves SetUp() here, and GoogleTest still calls TearDown(), which therefore
    // has to cope with members that are still null.
    ASSERT_TRUE(sim.Ok()) << sim.Err().Text();
    sim_ = std::move(sim).Value();

    amp::AmpSettings settings;
    settings.logFile = dir_ / "swdl.log";
    settings.console = &deviceLog_;
    // The path is known only once the simulator has started, so this cannot move further up.
    port_list_ = std::make_shared<SimulatorPort>(sim_->SlavePath());
    settings.portLister = port_list_;
    settings.dltListen = nmtcp::ListenOptions{.host = "127.0.0.1", .port = 0, .writeBound = 500ms};
    settings.deviceCheckTimeout = 1000ms;
    settings.dltErrorPause = 50ms;
    // Runs after the defaults, so that an override wins, and before the settings are moved into
    // the link object.
    Configure(settings);
    amp_ = std::make_unique<amp::AmpInterfaceTemplate>(std::move(settings));
    ASSERT_TRUE(amp_->LoadConfig().Ok());

    service_ = amp::NewAmpService(*amp_);
    greeter_ = amp::api::grpc::NewServer(*service_);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose. BuildAndStart() writes the chosen number to `port_`, so
    // NewStub(), which reads it, has to come after.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(greeter_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = NewStub();
}

void ServiceFixture::TearDown() {
    // The server's call threads use the service objects: join them (Wait, then the server's
    // destructor) before those objects go.
    if (server_) {
        // Calls still running get 2 s to finish; after that gRPC cancels them, so that Wait() can
        // return.
        server_->Shutdown(std::chrono::system_clock::now() + 2s);
        server_->Wait();
        server_.reset();
    }
    stub_.reset();
    // From the top layer down: `greeter_` was built on `*service_`, and that on `*amp_`. The
    // simulator goes last, because the link object works on its port.
    greeter_.reset();
    service_.reset();
    amp_.reset();
    if (sim_) sim_->Stop();
    sim_.reset();
    std::error_code ec;
    // With the error code this overload reports a failed removal there and does not throw out of
    // TearDown().
    fs::remove_all(dir_, ec);
}

::testing::AssertionResult ServiceFixture::Replug() {
    // On a failed start the stopped simulator stays in `sim_`, so `device_` still points to a live
    // object.
    if (sim_) sim_->Stop();
    auto device = std::make_unique<ampsim::Device>();
    ampsim::Device* raw = device.get();
    auto sim = ampsim::Simulator::Start(SimulatorOptions(), std::move(device));
    if (!sim.Ok()) return ::testing::AssertionFailure() << "no new simulator: " << sim.Err().Text();
    // Destroys the old simulator and its device, so references taken earlier from Sim() or
    // Device() must not be used any more. `device_` has to follow at once.
    sim_ = std::move(sim).Value();
    device_ = raw;
    port_list_->SetNames({sim_->SlavePath()});
    return ::testing::AssertionSuccess();
}

std::unique_ptr<::grpc::ClientContext> ServiceFixture::Ctx(std::chrono::milliseconds deadline) {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    return ctx;
}

std::shared_ptr<::grpc::Channel> ServiceFixture::NewChannel() const {
    return ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                 ::grpc::InsecureChannelCredentials());
}

std::pair<::grpc::Status, std::string> ServiceFixture::CallByPath(
    const std::string& path, const std::string& request) const {
    ::grpc::GenericStub stub(NewChannel());
    ::grpc::CompletionQueue cq;
    auto ctx = Ctx();
    ::grpc::Slice slice(request);
    const ::grpc::ByteBuffer requestBuffer(&slice, 1);
    auto call = stub.PrepareUnaryCall(ctx.get(), path, requestBuffer, &cq);
    call->StartCall();
    ::grpc::ByteBuffer replyBuffer;
    ::grpc::Status status;
    // A null tag is enough, since this is the only operation on the queue.
    call->Finish(&replyBuffer, &status, nullptr);
    void* tag = nullptr;
    bool ok = false;
    // The call's deadline bounds this wait: the queue then reports the call's end.
    const bool ended = cq.Next(&tag, &ok);
    // gRPC requires a queue to be shut down and drained before it is destroyed. The loop runs
    // until Next() returns false.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (!ended) return {::grpc::Status(::grpc::StatusCode::INTERNAL, "the call did not end"), {}};
    std::string reply;
    std::vector<::grpc::Slice> slices;
    // The reply is filled only for a call that succeeded; otherwise the caller gets the status and
    // an empty string.
    if (status.ok() && replyBuffer.Dump(&slices).ok()) {
        for (const auto& part : slices)
            reply.append(reinterpret_cast<const char*>(part.begin()), part.size());
    }
    return {status, reply};
}

std::unique_ptr<ovra::Greeter::Stub> ServiceFixture::NewStub() const {
    return ovra::Greeter::NewStub(NewChannel());
}

void ServiceFixture::ShowPorts(std::vector<std::string> names) {
    port_list_->SetNames(std::move(names));
}

::testing::AssertionResult ServiceFixture::Open() {
    ovra::SerialStatus st;
    const auto rpc = stub_->SerialOpen(Ctx().get(), google::protobuf::Empty(), &st);
    if (!rpc.ok()) return ::testing::AssertionFailure() << "SerialOpen: " << rpc.error_message();
    // Two levels of failure: `rpc` tells whether the call itself worked, `st` whether the link
    // opened.
    if (!st.status())
        return ::testing::AssertionFailure() << "the link did not open: " << st.error();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceFixture::Close() {
    ovra::SerialStatus st;
    const auto rpc = stub_->SerialClose(Ctx().get(), google::protobuf::Empty(), &st);
    if (!rpc.ok()) return ::testing::AssertionFailure() << "SerialClose: " << rpc.error_message();
    if (!st.status())
        return ::testing::AssertionFailure() << "the link did not close: " << st.error();
    return ::testing::AssertionSuccess();
}

std::string ServiceFixture::ReadBare(std::string_view json) {
    ovra::SerialData req, res;
    req.set_data(std::string(json));
    const auto rpc = stub_->SerialRead(Ctx().get(), req, &res);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // test is marked as failed and goes on.
    EXPECT_TRUE(rpc.ok()) << "SerialRead: " << rpc.error_message();
    return res.data();
}

std::string ServiceFixture::Read(std::uint8_t command, std::string_view json) {
    // The command travels as one raw byte, not as a digit: Read(3, "{}") sends 03 7B 7D.
    std::string bytes(1, static_cast<char>(command));
    bytes += json;
    return ReadBare(bytes);
}

bool ServiceFixture::Write(std::uint8_t command, std::string_view json) {
    ovra::SerialData req;
    ovra::SerialStatus st;
    std::string bytes(1, static_cast<char>(command));
    bytes += json;
    req.set_data(bytes);
    const auto rpc = stub_->SerialWrite(Ctx().get(), req, &st);
    EXPECT_TRUE(rpc.ok()) << "SerialWrite: " << rpc.error_message();
    return st.status();
}

}  // namespace testsupport
