#pragma once

#include <cstdint>
#include <vector>

namespace amp::livetune {

// Value records of the typed setters: one live control of one channel each, in the units
// the GUI uses.

struct Gain {
    float Gain = 0;
    bool Mute = false;
    bool Invert = false;
};

struct Biquad {
    std::int32_t Ibiquad = 0;
    std::int32_t Frequency = 0;
    float Gain = 0;
    float Quality = 0;
    std::int32_t Type = 0;
};

struct Biquads {
    std::int32_t Channel = 0;
    std::int32_t Len = 0;
    std::vector<livetune::Biquad> Biquad;
};

struct Mixer {
    std::vector<float> Output;
};

struct Limit {
    float Gain = 0;
    float Threshold = 0;
    float Attack = 0;
    float Release = 0;
};

struct Delay {
    bool Bypass = false;
    std::int32_t Sample = 0;
};

}  // namespace amp::livetune
