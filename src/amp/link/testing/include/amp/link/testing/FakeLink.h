#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "amp/link/Link.h"
#include "sesn_testing/FakeSesn.h"

namespace amp::link_testing {

/// A device link for the tests of one capability: open to a fake device (a
/// sesn_testing::FakeSesn that answers through a Responder), with the open state, boot-loader
/// state and logger that the test sets. Refuses like the device link: with
/// link::kUpdateRunningText while an update holds it, with link::kBootLoaderText in recovery. No
/// port, watchdog or device log.
///
/// Threads: every Link operation from any task; the setters between the test's calls.
class FakeLink final : public link::Link {
public:
    /// A link open to a device that answers through `responder`.
    explicit FakeLink(sesn_testing::Responder responder);
    /// A device that answers every request with its response record, all fields zero but rc.
    static sesn_testing::Responder AnswerEveryRequest(std::int64_t rc);

    /// The fake device's session: what was sent, how many answers went back.
    sesn_testing::FakeSesn& Device() { return *device_; }
    /// A closed link hands out no session ("Serial is Close").
    void SetOpen(bool open) { open_ = open; }
    /// The logger that Log returns; none by default.
    void SetLogger(std::shared_ptr<spdlog::logger> logger) { logger_ = std::move(logger); }

    common::Result<sesn::SesnPtr> GetSesn() override;
    bool IsOpen() const override { return open_; }
    bool TransportOpen() const override { return open_; }
    bool InBootLoader() const override { return open_ && bootLoader_; }
    std::optional<std::string> LinkRefusal() const override;
    std::uint64_t Takeovers() const override { return takeovers_; }
    link::UpdateHold HoldForUpdate() override;
    bool UpdateHeld() const override { return holds_ > 0; }
    common::Result<sesn::SesnPtr> ImageSesn() override;
    common::Status AutoConnect() override;
    void SetBootLoader(bool inBootLoader) override;
    spdlog::logger* Log() const override { return logger_.get(); }

private:
    void releaseHold() override { --holds_; }
    common::Result<sesn::SesnPtr> holderSesn() override { return sessionIfOpen(); }
    common::Result<sesn::SesnPtr> sessionIfOpen() const;

    const std::shared_ptr<sesn_testing::FakeSesn> device_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<bool> open_{true};
    std::atomic<bool> bootLoader_{false};
    std::atomic<int> holds_{0};
    std::atomic<std::uint64_t> takeovers_{0};
};

}  // namespace amp::link_testing
