// ovractl's firmware update against the real service and the simulated amplifier: the client
// runs in process and talks to a gRPC server of its own over the fixture's service.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "amp/api/grpc/Server.h"
#include "amp/bridge/CommandBytes.h"
#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "hexa/Hexa.h"
#include "ovractl/Commands.h"
#include "testsupport/ServiceFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// The client's whole path is exercised here: ovractl::Run parses the arguments, connects to a
// server that SetUp starts on a free local port, and follows the job through the fixture's service
// to the simulated device. A test judges the run by its exit code, by the text collected in out_
// and err_, and by the device's flash or the updater's status. Those two streams gather text over
// several runs, so a test that runs the client twice must empty them where old text could match. A
// held erase gives the cancel test its fixed moment to act.
constexpr std::uint32_t kAddr = ampsim::kFlashBase + 0x10000;

class OvractlUpdateTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        Amp().Updater().SetTiming({.modeSwitchWait = 100ms, .eraseTimeout = 15s});
        Device().WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 20ms; });
        greeter_ = amp::api::grpc::NewServer(Service());
        ::grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port. The number is written to port_ by
        // BuildAndStart(), so it is valid only after that call.
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        // The server keeps only a pointer to the service, so greeter_ must outlive server_; its
        // earlier declaration ensures that, as members are destroyed in reverse order.
        builder.RegisterService(greeter_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        data_.resize(3000);
        for (std::size_t i = 0; i < data_.size(); ++i)
            data_[i] = static_cast<std::uint8_t>(i * 5 + 1);
        hexa::Image image;
        ASSERT_TRUE(image.Add(kAddr, data_).Ok());
        file_ = (Dir() / "firmware.hex").string();
        std::ofstream(file_) << hexa::ToHex(image);
    }
    void TearDown() override {
        // The server stops before the fixture takes down the service behind it; calls still open
        // after two seconds are cancelled.
        server_->Shutdown(std::chrono::system_clock::now() + 2s);
        ServiceFixture::TearDown();
    }

    // Puts the server's address in front of the given arguments. The default token can never
    // request a stop.
    int run(std::vector<std::string> args, std::stop_token stop = {}) {
        args.insert(args.begin(), {"--target", "127.0.0.1:" + std::to_string(port_)});
        return ovractl::Run(args, out_, err_, stop);
    }
    std::vector<std::uint8_t> flash() {
        return Device().WithState([&](ampsim::DeviceState& st) {
            return st.Admin.FlashBytes(kAddr, static_cast<std::uint32_t>(data_.size()));
        });
    }

    std::unique_ptr<ovra::Greeter::Service> greeter_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
    std::vector<std::uint8_t> data_;
    std::string file_;
    std::ostringstream out_, err_;
};

// The 3000 bytes need twelve chunks, the last one of 184 bytes.
TEST_F(OvractlUpdateTest, UpdateRunsToTheEndAndSaysSo) {
    EXPECT_EQ(run({"update", file_}), 0) << err_.str();
    EXPECT_NE(out_.str().find("update done: 100 %"), std::string::npos) << out_.str();
    EXPECT_EQ(flash(), data_);
}

// The stop token plays the part of Ctrl-C. The client must pass it on as a cancel and wait for the
// job's end instead of just leaving.
TEST_F(OvractlUpdateTest, StopRequestSendsTheCancelAndEndsCancelled) {
    auto hold = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = hold; });
    std::stop_source ctrlC;
    // Run() blocks until the update ends, so it has its own thread; out_ and err_ are read only
    // after result.get().
    auto result = std::async(std::launch::async, [&] {
        return run({"update", file_}, ctrlC.get_token());
    });
    ASSERT_TRUE(Eventually([&] { return hold->Arrived(); }, 30s, "the erase"));
    ctrlC.request_stop();
    // Releasing the erase earlier could let the job go on to its writes before the cancel arrives.
    ASSERT_TRUE(Eventually([&] { return Amp().Updater().CancelPending(); }, 30s, "the cancel"));
    hold->Release();
    EXPECT_EQ(result.get(), 1);
    // The client shows percent: the service's progress of 150 out of 1000 is 15 %.
    EXPECT_NE(out_.str().find("update cancelled at 15 % (cancelled)"), std::string::npos)
        << out_.str();
    EXPECT_NE(err_.str().find(R"("state":8,"progress":150,"err":"Has been Canceled")"),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(Amp().Updater().Status().state, amp::update::UpateState::Canceled);
}

TEST_F(OvractlUpdateTest, FailureTextIsShown) {
    ampsim::Faults f;
    // The second chunk starts at offset 256, the "off 256" of the message.
    f.RefuseChunk = 2;
    Sim().SetFaults(f);
    EXPECT_EQ(run({"update", file_}), 1);
    EXPECT_NE(err_.str().find("update failed: Write Fail address 8010000, len 3000, off 256"),
              std::string::npos)
        << err_.str();
}

// A file the service refuses: ovractl prints the service's reason, and nothing starts.
TEST_F(OvractlUpdateTest, RefusedFileShowsTheReason) {
    const std::string notes = (Dir() / "notes.hex").string();
    std::ofstream(notes) << "release notes\n";
    const std::string folder = Dir().string();
    const std::pair<std::string, std::string> cases[] = {
        {folder, "not a file: " + folder},
        {"/dev/zero", "not a file: /dev/zero"},
        {notes, "Intel HEX line 1: record does not start with ':'"},
    };
    for (const auto& [file, reason] : cases) {
        // Emptied for each case, so a reason printed by an earlier one cannot satisfy the check.
        err_.str("");
        EXPECT_EQ(run({"update", file}), 1) << file;
        EXPECT_NE(err_.str().find("the service did not start the update: " + reason),
                  std::string::npos)
            << err_.str();
    }
    EXPECT_EQ(Amp().Updater().Status().state, amp::update::UpateState::Idle);
}

TEST_F(OvractlUpdateTest, BackupKeepsTheParameterSetAcrossTheUpdate) {
    ASSERT_TRUE(Open());
    const std::string backup = (Dir() / "params.json").string();
    // The parameter set as the service reads it: the document compared.
    auto parameters = [&] { return Read(amp::bridge::kParameterSet, ""); };
    const std::string before = parameters();
    // The braces turn the command byte into an int, which would otherwise print as a character.
    ASSERT_FALSE(before.empty())
        << "the service answered nothing to the parameter-set read (command byte "
        << int{amp::bridge::kParameterSet} << "): the backup has nothing to keep";
    EXPECT_EQ(run({"update", "--backup", backup, file_}), 0) << err_.str();
    EXPECT_EQ(parameters(), before);  // the erase wiped it; the backup brought it back
    EXPECT_NE(out_.str().find("parameter set restored from " + backup + " and checked"),
              std::string::npos)
        << out_.str();
    EXPECT_TRUE(fs::file_size(backup) > 0);

    // Without the backup the update loses the parameter set.
    out_.str("");
    // The control run: only because the set changes here does the equality above prove that the
    // backup restored it.
    EXPECT_EQ(run({"update", file_}), 0) << err_.str();
    EXPECT_NE(parameters(), before);
}

}  // namespace
