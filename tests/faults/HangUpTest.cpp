// The cable pulled while a request waits for its answer: the receive task sees the hang-up, and
// the waiting request fails then, not at its time-out (which would hold the command lock and
// every other request behind it until then).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>

#include "nmp/Records.h"
#include "nmxutil/Errors.h"
#include "testsupport/ServiceFixture.h"
#include "xact/Cmds.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HangUpTest : public testsupport::ServiceFixture {};

TEST_F(HangUpTest, WaitingRequestFailsWhenTheLineHangsUp) {
    ASSERT_TRUE(Open());
    // The device loses its cable as the request arrives, before it answers.
    const nmp::Ogi key{nmp::SmsInfoReadReq::kOp, nmp::SmsInfoReadReq::kGroup,
                       nmp::SmsInfoReadReq::kId};
    auto inner = Device().Find(key);
    ASSERT_TRUE(inner);
    ampsim::Simulator* sim = &Sim();
    auto pulledAt = std::make_shared<std::atomic<Clock::rep>>(0);
    Device().Register(key, [inner, sim, pulledAt](const nmp::NmpReq& req, ampsim::DeviceState& st,
                                                  const ampsim::Faults& f) {
        pulledAt->store(Clock::now().time_since_epoch().count());
        sim->Unplug();
        return inner(req, st, f);
    });

    auto ss = Amp().GetSesn();
    ASSERT_TRUE(ss.Ok()) << ss.Err().Text();
    // A time-out far beyond the wait below: only the hang-up can end the request in time.
    auto done = std::async(std::launch::async, [s = *ss] {
        xact::SmsInfoReadCmd cmd;
        cmd.SetTxOptions(sesn::TxOptions{90s, 1});
        auto r = cmd.Run(*s);
        return std::pair{r.Ok() ? common::Error("answered") : r.Err(), Clock::now()};
    });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready)
        << "the request still waits after the line hung up";
    const auto [err, failedAt] = done.get();
    EXPECT_TRUE(nmxutil::IsXport(err)) << err.Text();
    EXPECT_FALSE(nmxutil::IsRspTimeout(err)) << err.Text();
    EXPECT_EQ(err.Text(), "serial line hung up");

    const auto pulled = Clock::time_point(Clock::duration(pulledAt->load()));
    std::cout << "[figures] request failed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - pulled).count()
              << " ms after the cable went\n";
}

}  // namespace
