#pragma once

#include <cstdint>

namespace ampsim {

/// Fault switches: how the simulated amplifier misbehaves. All off by default.
struct Faults {
    /// Answers nothing at all.
    bool Silent = false;
    /// Ignores the first sending of each request and answers only when the same request
    /// (same sequence number, group and id) arrives again.
    bool AnswerSecondSending = false;
    /// Reports another identity to the version request.
    bool WrongIdentity = false;
    /// Sends this many of its next frames with a corrupted CRC; -1 corrupts every frame.
    int CorruptCrc = 0;
    /// Writes console text before every frame and ends its lines with carriage return and
    /// line feed, with stray carriage returns before the markers.
    bool Noise = false;
    /// Stops answering after this many requests, like an unplugged cable; -1 never.
    int StopAfter = -1;

    // Tuning: refuse the tune write, or the tune read, of the chunk that starts at this
    // address (-1: none) with RefuseTuneRc; a refused write stores nothing.
    long long RefuseTuneWriteAt = -1;
    long long RefuseTuneReadAt = -1;
    long long RefuseTuneRc = 5;

    // Live tuning.
    /// The rc of the answers to live-tune messages; 0 accepts them.
    int LiveTuneRc = 0;
    // Presets and scenes: refuse with this rc (0 answers normally). The preset switches refuse
    // only preset RefusePresetNumber when it is 1 to 6, every preset otherwise.
    std::int64_t PresetReadRc = 0;   // preset read (name and checksum)
    std::int64_t PresetWriteRc = 0;  // preset call, store and delete
    int RefusePresetNumber = 0;
    std::int64_t SceneWriteRc = 0;
    std::int64_t SceneEraseRc = 0;
    // Administration and firmware image requests.
    /// Answers every mode switch (session write) with a refusal.
    bool RefuseModeSwitch = false;
    /// Accepts mode switches but restarts into the mode it was in, so the switch is not confirmed.
    bool StayInMode = false;
    /// In its boot loader, ignores the version request (answers nothing), as a boot loader
    /// that knows only the image group does.
    bool BootLoaderIgnoresVersion = false;
    /// Answers every erase with a refusal.
    bool RefuseErase = false;
    /// Refuses the n-th data write after an erase (1 the first); 0 never.
    int RefuseChunk = 0;
    /// The rc of every password, mute and reset answer; 0 serves them.
    int AdminRc = 0;

    // Line faults of a flaky cable or a device that answers out of step: what the host must
    // sort out by sequence number and checksum without ever taking a wrong answer.
    /// Sends every answer twice, the copy right after the original.
    bool DuplicateAnswers = false;
    /// Holds this many of the next answers back by LateByMs before sending them (-1: every
    /// answer); requests that arrive meanwhile wait in the line and are answered afterwards.
    int LateAnswers = 0;
    int LateByMs = 0;
};

}  // namespace ampsim
