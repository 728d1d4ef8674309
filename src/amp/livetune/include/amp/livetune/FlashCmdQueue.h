#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/Result.h"

namespace amp::livetune {

/// A command for the amplifier's flash command path: the function name and its parameter text.
struct FlashCmdReq {
    std::string FullName;
    std::string FunPara;
};

/// The answer of whatever serves the flash command path.
struct FlashCmdRsp {
    bool Status = false;
    std::string Text;
};

/// The link's flash command queue: a one-slot hand-over of a request to whatever serves the
/// command path, and the answer back to the one caller that asked.
///
/// Each request carries its own answer slot, so a late answer can never be taken by the next
/// caller; a request that nobody took before the caller's deadline is taken back out of the
/// slot, so an unserved command never blocks the ones after it.
///
/// Threads: Call is made from gRPC call tasks and blocks up to the wait bound; Serve from the
/// task that serves the command path. `mu_` guards the slot; `cv_` wakes both sides.
class FlashCmdQueue {
public:
    explicit FlashCmdQueue(std::chrono::milliseconds wait = std::chrono::seconds(3));
    FlashCmdQueue(const FlashCmdQueue&) = delete;
    FlashCmdQueue& operator=(const FlashCmdQueue&) = delete;

    /// Hands `req` over and waits for its answer, both within the wait bound. A Timeout error
    /// when the slot stayed busy, nobody took the request or nobody answered in time.
    common::Result<FlashCmdRsp> Call(FlashCmdReq req);

    /// Takes the next request (waiting until `deadline` or a stop) and answers it with
    /// `answer`. False when no request came.
    bool Serve(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
               const std::function<FlashCmdRsp(const FlashCmdReq&)>& answer);

    void SetWait(std::chrono::milliseconds wait);
    std::chrono::milliseconds Wait() const;

private:
    struct Exchange {
        FlashCmdReq req;
        bool answered = false;  // guarded by mu_
        FlashCmdRsp rsp;        // guarded by mu_
    };

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::shared_ptr<Exchange> slot_;  // guarded by mu_: the one request not yet taken
    std::chrono::milliseconds wait_;  // guarded by mu_
};

}  // namespace amp::livetune
