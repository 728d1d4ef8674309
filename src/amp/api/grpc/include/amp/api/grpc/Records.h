/*
 * Plain value structs that decoders fill, endpoints read or build, and encoders copy out. They own
 * their strings and vectors, and their numbers and flags start at zero and false.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The endpoint layer's own request and response records, between the wire messages and the
// amp service.
namespace amp::api::grpc {

struct helloReq {
    std::string name;
};
struct helloRes {
    std::string message;
};
struct portList {
    std::vector<std::string> ports;
};
struct nameReq {
    std::string name;
};
struct nameRes {
    std::string name;
};
struct dataReq {
    std::vector<std::uint8_t> data;
};
struct dataRes {
    std::vector<std::uint8_t> data;
};
struct statusRes {
    // Success is a flag here, while ampStatus carries it as text.
    bool status = false;
    std::string err;
};
struct ampStatus {
    // The service's own text on success, or "fail" with the reason in err.
    std::string status;
    std::string err;
};
struct ampGain {
    std::int32_t channel = 0;
    float gain = 0;
    bool mute = false;
    bool invert = false;
};
struct ampBiquad {
    std::int32_t channel = 0;
    std::int32_t iBiquad = 0;
    std::int32_t frequency = 0;
    float gain = 0;
    float quality = 0;
    std::int32_t bType = 0;
};
struct ampBiquads {
    std::int32_t channel = 0;
    // Sent by the client separately from the list, so it need not equal biquads.size().
    std::int32_t len = 0;
    std::vector<ampBiquad> biquads;
};
struct ampMixer {
    std::int32_t channel = 0;
    std::vector<float> output;
};
struct ampLimit {
    std::int32_t channel = 0;
    float gain = 0;
    float threshold = 0;
    float attack = 0;
    float release = 0;
};
struct ampDelay {
    std::int32_t channel = 0;
    std::int32_t sample = 0;
    bool bypass = false;
};
struct ampFlash {
    std::string cmd;
};
// Stands in for a request without fields, so such methods fit the same handler shape.
struct empty {};

}  // namespace amp::api::grpc
