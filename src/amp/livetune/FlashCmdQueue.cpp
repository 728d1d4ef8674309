// The one-slot hand-over of flash commands, bounded in time on the caller's side.
#include "amp/livetune/FlashCmdQueue.h"

namespace amp::livetune {

FlashCmdQueue::FlashCmdQueue(std::chrono::milliseconds wait) : wait_(wait) {}

void FlashCmdQueue::SetWait(std::chrono::milliseconds wait) {
    std::lock_guard lk(mu_);
    wait_ = wait;
}

std::chrono::milliseconds FlashCmdQueue::Wait() const {
    std::lock_guard lk(mu_);
    return wait_;
}

common::Result<FlashCmdRsp> FlashCmdQueue::Call(FlashCmdReq req) {
    auto ex = std::make_shared<Exchange>();
    ex->req = std::move(req);

    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    if (!cv_.wait_until(lk, deadline, [&] { return slot_ == nullptr; }))
        return common::Error(common::ErrorKind::Timeout, "flash command queue is busy");
    slot_ = ex;
    cv_.notify_all();

    if (!cv_.wait_until(lk, deadline, [&] { return ex->answered; })) {
        if (slot_ == ex) {
            // Nobody took it: take it back, so the next command finds the slot free.
            slot_.reset();
            cv_.notify_all();
            return common::Error(common::ErrorKind::Timeout, "flash command not taken");
        }
        return common::Error(common::ErrorKind::Timeout, "flash command not answered");
    }
    return ex->rsp;
}

bool FlashCmdQueue::Serve(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                          const std::function<FlashCmdRsp(const FlashCmdReq&)>& answer) {
    std::shared_ptr<Exchange> ex;
    {
        std::unique_lock lk(mu_);
        if (!cv_.wait_until(lk, stop, deadline, [&] { return slot_ != nullptr; })) return false;
        ex = std::move(slot_);
        slot_.reset();
        cv_.notify_all();  // the slot is free for the next caller
    }
    FlashCmdRsp rsp = answer(ex->req);  // outside the lock: serving may take time
    std::lock_guard lk(mu_);
    ex->rsp = std::move(rsp);
    ex->answered = true;
    cv_.notify_all();
    return true;
}

}  // namespace amp::livetune
