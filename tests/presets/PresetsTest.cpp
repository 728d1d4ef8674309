// The preset requests (command byte 10) over gRPC against the simulated amplifier.
#include <gtest/gtest.h>

#include "ampsim/TuneState.h"
#include "crc/Crc16.h"
#include "jsonpath/JsonPath.h"
#include "nmp/Records.h"
#include "testsupport/ServiceFixture.h"

namespace {

constexpr std::uint8_t kPreset2 = 10;

// Appends whole strings, so n counts characters of several bytes and not bytes; a count of 0 gives
// an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Requests go through the service, while deviceName and modeWrites look straight into the
// simulator's state. A conversion that is wrong in both directions would cancel out in a round
// trip but still shows on the device.
class PresetsTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(Open());
    }

    // A reply that does not parse is recorded as a failure and replaced by a null value, so the
    // error result is not dereferenced.
    jsonpath::Json readJson(std::string_view request) {
        const std::string reply = Read(kPreset2, request);
        auto doc = jsonpath::Parse(reply);
        EXPECT_TRUE(doc.Ok()) << "not valid JSON: " << reply;
        return doc.Ok() ? *doc : jsonpath::Json();
    }

    jsonpath::Json list() { return readJson(R"({"method":"presetAll","type":"read","body":{}})"); }

    std::string store(int preset, std::string_view name) {
        // Building the request as JSON escapes quotes, backslashes and control characters in the
        // name, which pasting it into a text would not do.
        jsonpath::Json req = {{"method", "preset"},
                              {"type", "write"},
                              {"body", {{"preset", preset}, {"name", name}, {"action", "store"}}}};
        // Returned as raw text because the callers compare the reply exactly, key order included.
        return Read(kPreset2, jsonpath::Dump(req));
    }

    // The device's presets are indexed by preset number, the reply's list from 0: preset 2 is
    // Presets[2] here and list[1] there.
    std::string deviceName(int preset) {
        return Device().WithState([&](ampsim::DeviceState& st) {
            return st.Tune.Presets[static_cast<std::size_t>(preset)].Name;
        });
    }
    std::size_t modeWrites() {
        return Device().WithState([](ampsim::DeviceState& st) { return st.Tune.Modes.size(); });
    }
};

TEST_F(PresetsTest, ListShowsTheDeviceNamesInUtf8) {
    const jsonpath::Json reply = list();
    EXPECT_EQ(reply["method"], "presetAll");
    EXPECT_EQ(reply["type"], "readRsp");
    EXPECT_EQ(reply["rc"], 0);
    const jsonpath::Json& entries = reply["body"]["list"];
    // Fatal, since the loop below indexes six entries.
    ASSERT_EQ(entries.size(), 6u);
    // The 20-byte limit applies to the device's encoding, not to UTF-8: the last name takes 7 + 6
    // * 2 = 19 bytes there and fits, though it is 25 bytes long in the reply.
    const struct {
        bool valid;
        std::string name;
    } want[] = {{true, "主场景"},
                {true, "Concert"},
                {true, "会议室"},
                // 20 bytes on the device, the last the first half of a character: the half goes,
                // and no replacement character takes its place.
                {true, ""},
                {false, ""},
                {true, "Backup-" + repeat("备", 6)}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(entries[i]["preset"], static_cast<int>(i + 1));
        EXPECT_EQ(entries[i]["valid"], want[i].valid);
        EXPECT_EQ(entries[i]["name"], want[i].name);
        // The expected checksum is computed from the simulator's own preset memory; an entry that
        // is not valid must report 0.
        const std::uint32_t crc = Device().WithState([&](ampsim::DeviceState& st) {
            const auto& p = st.Tune.Presets[i + 1];
            return p.Valid ? std::uint32_t{crc::Crc16Xmodem(p.Memory)} : 0u;
        });
        EXPECT_EQ(entries[i]["crc"], crc);
    }
}

TEST_F(PresetsTest, NamesStoredAndReadBack) {
    struct Case {
        const char* what;
        std::string name;
        std::string onDevice;  // GB18030 bytes
        // Can be shorter than the name sent. In the second case "A" and ten two-byte characters
        // make 21 bytes, the device keeps 20, and the half character at the end is dropped on
        // reading, which leaves "A" and nine characters.
        std::string readBack;
    } cases[] = {
        {"Chinese", "主场景", "\xD6\xF7\xB3\xA1\xBE\xB0", "主场景"},
        {"longer than 20 bytes: cut inside the last character", "A" + repeat("主", 10),
         "A" + repeat("\xD6\xF7", 9) + "\xD6", "A" + repeat("主", 9)},
        {"quote and backslash", R"(Say "hi" \ now)", R"(Say "hi" \ now)", R"(Say "hi" \ now)"},
        {"control characters", "tab\tbell\x07", "tab\tbell\x07", "tab\tbell\x07"},
        {"braces in quotes", R"("{x}")", R"("{x}")", R"("{x}")"},
    };
    // Every case writes preset 2 again, so the shorter names after the 20-byte one also show that
    // nothing of the longer name remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name that had to be cut is still answered with rc 0; the caller learns of the cut only
        // by reading the name back.
        EXPECT_EQ(store(2, c.name), R"({"method":"preset","type":"writeRsp","rc":0})");
        EXPECT_EQ(deviceName(2), c.onDevice);

        const jsonpath::Json one =
            readJson(R"({"method":"preset","type":"read","body":{"preset":2}})");
        EXPECT_EQ(one["rc"], 0);
        EXPECT_EQ(one["body"]["name"], c.readBack);

        // The name is read both singly and through the list, and both replies have to convert and
        // escape it alike.
        const jsonpath::Json all = list();
        EXPECT_EQ(all["body"]["list"][1]["name"], c.readBack);
    }
}

TEST_F(PresetsTest, RefusedPresetIsAnInvalidEntryAndTheListGoesOn) {
    // The return code applies to preset 3 only, so the rest of the list shows whether one refusal
    // stops the reading.
    ampsim::Faults f;
    f.PresetReadRc = 5;
    f.RefusePresetNumber = 3;
    Sim().SetFaults(f);
    // Compared as text first, to fix the exact form of the refused entry; the parsed reply below
    // serves for the other entries.
    const std::string reply = Read(kPreset2, R"({"method":"presetAll","type":"read","body":{}})");
    EXPECT_NE(reply.find(R"({"preset":3,"valid":false,"name":"","crc":0})"), std::string::npos)
        << reply;
    const jsonpath::Json doc = list();
    // The refusal shows in the entry's valid flag, not in the rc of the list. Presets 2 and 4, on
    // either side of it, are still read.
    EXPECT_EQ(doc["rc"], 0);
    EXPECT_EQ(doc["body"]["list"][1]["name"], "Concert");
    EXPECT_EQ(doc["body"]["list"][3]["valid"], true);

    // A single read passes the device's rc and still gives name and checksum.
    const jsonpath::Json one = readJson(R"({"method":"preset","type":"read","body":{"preset":3}})");
    EXPECT_EQ(one["rc"], 5);
    EXPECT_EQ(one["body"]["name"], "");
}

// Here a valid entry carries a fixed text instead of its stored name. The expected text follows
// the valid flag of the same reply, so the test does not depend on which presets the simulator
// holds.
TEST_F(PresetsTest, ParamListNamesValidEntriesAllpatst) {
    const jsonpath::Json reply = readJson(R"({"method":"presetAllParam","type":"read","body":{}})");
    EXPECT_EQ(reply["method"], "presetAllParam");
    EXPECT_EQ(reply["rc"], 0);
    const jsonpath::Json& entries = reply["body"]["list"];
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(entries[i]["name"], entries[i]["valid"] == true ? "allpatst" : "") << i + 1;
}

TEST_F(PresetsTest, RequestsThatSendNothing) {
    // Two forms of refusal: a write with an unknown action or a body that is no object gets a
    // reply with rc 1, while an unknown type or a missing method gets the empty reply.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"unknown action",
         R"({"method":"preset","type":"write","body":{"preset":2,"name":"A","action":"rename"}})",
         R"({"method":"preset","type":"writeRsp","rc":1})"},
        {"body not JSON", R"({"method":"preset","type":"write","body":"x"})",
         R"({"method":"preset","type":"writeRsp","rc":1})"},
        {"type delete", R"({"method":"preset","type":"delete"})", ""},
        {"empty method", R"({"type":"read"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew before each request, so a write that slips through is reported under the
        // case that caused it.
        const std::size_t before = modeWrites();
        const std::string reply = Read(kPreset2, c.request);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(modeWrites(), before) << "sent to the device";
    }
}

TEST_F(PresetsTest, CallMakesThePresetLiveAndRefusalsPassThrough) {
    EXPECT_EQ(
        Read(
            kPreset2,
            R"({"method":"preset","type":"write","body":{"preset":3,"name":"会议室","action":"call"}})"),
        R"({"method":"preset","type":"writeRsp","rc":0})");
    // An rc of 0 alone would not prove the call: the device's live memory must now equal that of
    // preset 3.
    EXPECT_TRUE(Device().WithState(
        [](ampsim::DeviceState& st) { return st.Memory == st.Tune.Presets[3].Memory; }));

    // Set only now, as the call above has to succeed.
    ampsim::Faults f;
    f.PresetWriteRc = 7;
    Sim().SetFaults(f);
    EXPECT_EQ(
        Read(
            kPreset2,
            R"({"method":"preset","type":"write","body":{"preset":1,"name":"","action":"delete"}})"),
        R"({"method":"preset","type":"writeRsp","rc":7})");
    // Looks at the device and not at the reply: after a refused delete the preset must still be
    // there.
    EXPECT_TRUE(
        Device().WithState([](ampsim::DeviceState& st) { return st.Tune.Presets[1].Valid; }));
}

}  // namespace
