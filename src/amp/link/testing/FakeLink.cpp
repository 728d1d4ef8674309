/*
 * Hands out one shared fake session after checking for a refusal and then for an open link; holds
 * and boot-loader changes move the atomics that those checks read.
 */
#include "amp/link/testing/FakeLink.h"

namespace amp::link_testing {

FakeLink::FakeLink(sesn_testing::Responder responder)
    : device_(std::make_shared<sesn_testing::FakeSesn>(std::move(responder))) {}

sesn_testing::Responder FakeLink::AnswerEveryRequest(std::int64_t rc) {
    return [rc](const nmp::NmpReqPtr& req, std::span<const std::uint8_t>,
                int) -> std::vector<sesn_testing::Reply> {
        if (!req) return {};
        return {sesn_testing::Reply{sesn_testing::AnswerWithRc(*req, rc)}};
    };
}

common::Result<sesn::SesnPtr> FakeLink::sessionIfOpen() const {
    if (!open_) return common::Error("Serial is Close");
    return sesn::SesnPtr(device_);
}

std::optional<std::string> FakeLink::LinkRefusal() const {
    if (UpdateHeld()) return std::string(link::kUpdateRunningText);
    if (InBootLoader()) return std::string(link::kBootLoaderText);
    return std::nullopt;
}

common::Result<sesn::SesnPtr> FakeLink::GetSesn() {
    // A refusal outranks the open state: a closed link under a hold answers kUpdateRunningText.
    if (auto why = LinkRefusal()) return common::Error(*why);
    return sessionIfOpen();
}

common::Result<sesn::SesnPtr> FakeLink::ImageSesn() {
    if (UpdateHeld()) return common::Error(link::kUpdateRunningText);
    return sessionIfOpen();
}

link::UpdateHold FakeLink::HoldForUpdate() {
    ++holds_;
    // Never lowered on release, so work that noted the count earlier still sees the change.
    ++takeovers_;
    return newHold();
}

common::Status FakeLink::AutoConnect() {
    open_ = true;
    return common::Ok();
}

void FakeLink::SetBootLoader(bool inBootLoader) {
    // Only false to true counts: two calls with true add one takeover, and false skips the
    // exchange.
    if (inBootLoader && !bootLoader_.exchange(inBootLoader)) ++takeovers_;
    bootLoader_ = inBootLoader;
}

}  // namespace amp::link_testing
