#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "amp/update/ImageUpdate.h"
#include "common/Result.h"
#include "sesn/Sesn.h"

namespace amp::link {
class Link;
}

namespace amp::update {

/// Firmware image requests: the image group primitives for the GUI, their plain operations for
/// the update job, and the update's start, status and cancel requests. Owns the update record
/// and its job, which holds the link (link::UpdateHold) from its start to its end and drives
/// the device through the operations here on the hold's session.
///
/// Threads: any request task; the update job's thread runs the plain operations on the hold's
/// session. Shutdown ends a running job before the link goes.
class ImageRequests {
public:
    explicit ImageRequests(link::Link& link);
    ~ImageRequests();
    ImageRequests(const ImageRequests&) = delete;
    ImageRequests& operator=(const ImageRequests&) = delete;

    std::string AmpImageManage(std::string_view payload);
    std::string ImageSessionRead(std::string_view body);
    std::string ImageSessionWrite(std::string_view body);
    std::string ImageEraseWrite(std::string_view body);
    std::string ImageDataWrite(std::string_view body);
    std::string ImageDataRead(std::string_view body);
    std::string ImageActiveWrite(std::string_view body);
    std::string ImageUpdateStartWrite(std::string_view body);
    std::string ImageUpdateStatusRead(std::string_view body);
    std::string ImageUpdateCancelWrite(std::string_view body);

    /// Result codes: the device's rc (all 64 bits of it), or 1 when the command failed. These
    /// are the GUI's: refused (1) while an update job holds the link.
    std::pair<std::int64_t, std::int64_t> ImageSessionReadFunc();
    std::int64_t ImageSessionWriteFunc(std::int64_t session);
    std::int64_t ImageEraseWriteFunc(std::uint32_t address, std::uint32_t length);
    std::int64_t ImageDataWriteFunc(std::uint32_t address, std::uint32_t length,
                                    std::uint32_t offset, std::span<const std::uint8_t> data);
    /// Switches the device to `mode`, waits `settle` (the 2 s restart by default; a stop
    /// request ends the wait and fails) and confirms the mode. A confirmed mode also sets
    /// whether the open link is in recovery (boot loader) or not.
    std::int64_t ImageModeSet(int mode, std::chrono::milliseconds settle = std::chrono::seconds(2),
                              std::stop_token stop = {});

    /// The firmware update record (its timing can be shortened by tests).
    ImageUpdate& Updater() { return *imageUpdate_; }
    /// True while an update job runs.
    bool Running() const { return imageUpdate_->Running(); }
    /// Ends a running job at its next step boundary; later starts are refused.
    void Shutdown() { imageUpdate_->Shutdown(); }

private:
    /// Where an operation gets its session: the link's image session for the GUI's requests,
    /// the hold's for the update job.
    using SesnSource = std::function<common::Result<sesn::SesnPtr>()>;
    class JobTarget;

    std::pair<std::int64_t, std::int64_t> sessionRead(const SesnSource& sesn);
    std::int64_t sessionWrite(const SesnSource& sesn, std::int64_t session);
    std::int64_t eraseWrite(const SesnSource& sesn, std::uint32_t address, std::uint32_t length);
    std::int64_t dataWrite(const SesnSource& sesn, std::uint32_t address, std::uint32_t length,
                           std::uint32_t offset, std::span<const std::uint8_t> data);
    std::int64_t modeSet(const SesnSource& sesn, int mode, std::chrono::milliseconds settle,
                         std::stop_token stop);

    link::Link& link_;
    const SesnSource requestSesn_;
    std::unique_ptr<ImageUpdate> imageUpdate_;
};

}  // namespace amp::update
