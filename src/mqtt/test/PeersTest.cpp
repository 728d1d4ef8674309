// The broker against real clients started as child processes: mosquitto_sub/mosquitto_pub
// with protocol versions 3.1 and 3.1.1, and the Python Paho client.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Child.h"
#include "RawClient.h"
#include "mqtt/Broker.h"

namespace mqtt::test {
namespace {

// GoogleTest builds a new fixture for every test, so each one starts with its own broker and no
// subscriptions, sessions or retained messages from the test before. Child and RawClient objects
// are locals of the test bodies and so end before `broker_` does.
class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        BrokerOptions o;
        // Port 0 lets the system choose a free port, so test runs side by side do not collide; the
        // chosen number is read back below, once the broker serves.
        o.port = 0;
        broker_ = std::make_unique<Broker>(o);
        ASSERT_TRUE(broker_->AddListener().Ok());
        ASSERT_TRUE(broker_->Serve().Ok());
        port_ = std::to_string(broker_->Port());
    }

    /// Waits (bounded) until the broker holds `n` subscriptions in all: a subscriber started
    /// as a process is ready only then.
    ::testing::AssertionResult WaitSubscriptions(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t have = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // A failed Stats() does not end the wait, it is just asked again. `have` keeps the
            // last count read, for the failure message.
            auto st = broker_->Stats();
            if (st.Ok()) {
                have = st->subscriptions;
                // The count covers the whole broker, so `n` must include what RawClient watchers
                // in the same test have subscribed to.
                if (have >= n) return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << have << " subscriptions, wanted " << n;
    }

    // With -v each message is printed as "topic payload", which the tests compare. -C ends the
    // process after `count` messages and -W after 15 seconds; callers wait 20 seconds in Finish(),
    // so a subscriber that is short of messages ends by itself first.
    std::vector<std::string> Sub(const char* version, std::vector<std::string> filters, int qos,
                                 int count) {
        std::vector<std::string> a{"mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   port_,
                                   "-V",
                                   version,
                                   "-q",
                                   std::to_string(qos),
                                   "-v",
                                   "-C",
                                   std::to_string(count),
                                   "-W",
                                   "15"};
        // Each filter becomes a subscription of its own, and that is what WaitSubscriptions()
        // counts.
        for (auto& f : filters) {
            a.push_back("-t");
            a.push_back(f);
        }
        return a;
    }

    // Blocks until mosquitto_pub has ended, so consecutive calls publish one after the other,
    // which the order checks rely on. A nonzero exit is recorded as a non-fatal failure here, so
    // callers may ignore the result.
    int Pub(const char* version, const std::string& topic, const std::string& msg, int qos,
            bool retain = false) {
        std::vector<std::string> a{
            "mosquitto_pub",     "-h", "127.0.0.1", "-p", port_, "-V", version, "-q",
            std::to_string(qos), "-t", topic,       "-m", msg};
        if (retain) a.push_back("-r");
        Child c(a);
        std::string out;
        const int rc = c.Finish(out, 15s);
        if (rc != 0) ADD_FAILURE() << "mosquitto_pub: " << rc << " " << out;
        return rc;
    }

    std::unique_ptr<Broker> broker_;
    std::string port_;
};

// One row of the table. `name` becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
struct MosqCase {
    const char* name;
    const char* subVersion;
    const char* pubVersion;
    int subQos;
    int pubQos;
};

// PeersTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class MosquittoTest : public PeersTest, public ::testing::WithParamInterface<MosqCase> {};

// Two subscribers with different wildcard filters; each gets exactly its own messages in order.
TEST_P(MosquittoTest, WildcardSubscribersGetTheirMessages) {
    const auto& tc = GetParam();
    Child a(Sub(tc.subVersion, {"plant/+/temp"}, tc.subQos, 2));
    Child b(Sub(tc.subVersion, {"plant/hall/#", "other"}, tc.subQos, 3));
    ASSERT_TRUE(a.Started() && b.Started());
    // One filter of `a` plus two of `b`. The messages are not retained, so any published before
    // this point would be lost to the subscribers.
    ASSERT_TRUE(WaitSubscriptions(3));

    Pub(tc.pubVersion, "plant/hall/temp", "21.5", tc.pubQos);
    Pub(tc.pubVersion, "plant/yard/temp", "7", tc.pubQos);
    Pub(tc.pubVersion, "plant/hall/door", "open", tc.pubQos);
    Pub(tc.pubVersion, "other", "x y", tc.pubQos);

    std::string outA;
    std::string outB;
    EXPECT_EQ(a.Finish(outA, 20s), 0) << outA;
    EXPECT_EQ(b.Finish(outB, 20s), 0) << outB;
    // `+` stands for exactly one level, so "plant/+/temp" takes the hall and the yard. Of the four
    // messages "plant/hall/temp" goes to both subscribers, which makes two for `a` and three for
    // `b`, the counts given to Sub().
    EXPECT_EQ(outA, "plant/hall/temp 21.5\nplant/yard/temp 7\n");
    EXPECT_EQ(outB, "plant/hall/temp 21.5\nplant/hall/door open\nother x y\n");
}

// The rows cover equal and mixed protocol versions. The last one has a 3.1.1 subscriber at QoS 1
// and a 3.1 publisher at QoS 2, so delivery is downgraded to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, MosquittoTest,
    ::testing::Values(MosqCase{"V311Qos0", "mqttv311", "mqttv311", 0, 0},
                      MosqCase{"V31Qos1", "mqttv31", "mqttv31", 1, 1},
                      MosqCase{"V31SubV311PubQos2", "mqttv31", "mqttv311", 2, 2},
                      MosqCase{"V311SubQos1PubQos2", "mqttv311", "mqttv31", 1, 2}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(PeersTest, MosquittoRetainedMessage) {
    // Published before the subscriber exists, so only the retained copy can reach it; for the same
    // reason no WaitSubscriptions() is needed.
    ASSERT_EQ(Pub("mqttv311", "cfg/mode", "eco", 1, true), 0);
    Child s(Sub("mqttv31", {"cfg/#"}, 1, 1));
    std::string out;
    EXPECT_EQ(s.Finish(out, 20s), 0) << out;
    EXPECT_EQ(out, "cfg/mode eco\n");
}

TEST_F(PeersTest, MosquittoVersion5IsRefused) {
    // Started directly and not through Pub(), which would record the expected nonzero exit as a
    // failure.
    Child p(
        {"mosquitto_pub", "-h", "127.0.0.1", "-p", port_, "-V", "mqttv5", "-t", "t", "-m", "m"});
    std::string out;
    EXPECT_NE(p.Finish(out, 15s), 0) << out;
}

// A subscriber process killed without DISCONNECT: its will reaches the others.
TEST_F(PeersTest, KilledMosquittoClientsWillIsPublished) {
    RawClient watcher(broker_->Port());
    ASSERT_TRUE(watcher.Handshake(ClientConnect("watcher")));
    ASSERT_TRUE(watcher.Subscribe(1, {{"status/#", 1}}));
    Child doomed({"mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-V", "mqttv311", "-t", "any",
                  "--will-topic", "status/doomed", "--will-payload", "lost", "--will-qos", "1",
                  "-W", "30"});
    // The watcher's subscription and the child's. Seeing the second proves that the broker has
    // accepted the child's CONNECT and with it the will; a kill before that could leave nothing to
    // publish.
    ASSERT_TRUE(WaitSubscriptions(2));
    doomed.Kill();
    Publish got;
    ASSERT_TRUE(watcher.ExpectPublish("status/doomed", "lost", &got));
    EXPECT_EQ(got.qos, 1);
}

// Junk on one socket drops that socket only; real clients carry on.
TEST_F(PeersTest, GarbageClientDoesNotDisturbOthers) {
    Child s(Sub("mqttv311", {"g/#"}, 1, 2));
    ASSERT_TRUE(WaitSubscriptions(1));
    Pub("mqttv31", "g/1", "before", 1);
    {
        RawClient junk(broker_->Port());
        ASSERT_TRUE(junk.Connected());
        Bytes noise;
        // The same bytes on every run: 13, 110, 207, 48 and so on. The first has packet type 0 in
        // its upper four bits, which MQTT reserves, so the stream is invalid from its first byte.
        for (int i = 0; i < 3000; ++i)
            noise.push_back(static_cast<std::uint8_t>((i * 97 + 13) % 256));
        junk.SendBytes(noise);
        EXPECT_TRUE(junk.ExpectClosed());
    }
    Pub("mqttv311", "g/2", "after", 1);
    std::string out;
    EXPECT_EQ(s.Finish(out, 20s), 0) << out;
    EXPECT_EQ(out, "g/1 before\ng/2 after\n");
}

// ---------------------------------------------------------------------------------------------

const char* kPahoScript = R"PY(
import sys, threading, time
import paho.mqtt.client as mqtt

port, proto = int(sys.argv[1]), sys.argv[2]
version = mqtt.MQTTv31 if proto == "31" else mqtt.MQTTv311
got, connected, subscribed, done = [], threading.Event(), threading.Event(), threading.Event()

def on_connect(c, u, flags, rc):
    print("connack", rc)
    connected.set()

def on_subscribe(c, u, mid, granted):
    print("granted", list(granted))
    subscribed.set()

def on_message(c, u, m):
    got.append("%s %s q%d r%d" % (m.topic, m.payload.decode(), m.qos, int(m.retain)))
    if len(got) == 4:
        done.set()

c = mqtt.Client(client_id="py-" + proto, protocol=version, clean_session=True)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
c.connect("127.0.0.1", port, keepalive=5)
c.loop_start()
if not connected.wait(10):
    print("no connack"); sys.exit(2)
c.publish("py/retained", "kept", qos=1, retain=True).wait_for_publish(10)
c.subscribe([("py/+", 2), ("py/deep/#", 1)])
if not subscribed.wait(10):
    print("no suback"); sys.exit(3)
for qos in (0, 1, 2):
    c.publish("py/deep/q%d" % qos, "m%d" % qos, qos=qos).wait_for_publish(10)
ok = done.wait(10)
for line in got:
    print(line)
c.disconnect()
c.loop_stop()
sys.exit(0 if ok else 4)
)PY";

// The parameter is the script's second argument: "31" selects protocol 3.1, anything else 3.1.1.
class PythonPahoTest : public PeersTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PythonPahoTest, PublishSubscribeAllQos) {
    // The parameter is part of the file name, so the two cases do not overwrite each other's
    // script when run in parallel.
    const std::string path = ::testing::TempDir() + "broker_paho_" + GetParam() + ".py";
    {
        // The inner scope closes and flushes the file before Python opens it.
        std::ofstream f(path);
        f << kPahoScript;
    }
    Child py({"/usr/bin/python3", path, port_, GetParam()});
    std::string out;
    // The script's exit code tells where it stopped: 2 without CONNACK, 3 without SUBACK, 4 when
    // fewer than four messages came.
    EXPECT_EQ(py.Finish(out, 40s), 0) << out;
    std::remove(path.c_str());
    // "py/+" matches only "py/retained", and "py/deep/#" only the three deeper topics, so four
    // messages arrive, each once. QoS is the lower of published and granted: m2 goes out with 2,
    // the filter was granted 1, so it arrives as q1. Only the message stored before the
    // subscription carries the retain flag.
    EXPECT_EQ(out,
              "connack 0\n"
              "granted [2, 1]\n"
              "py/retained kept q1 r1\n"
              "py/deep/q0 m0 q0 r0\n"
              "py/deep/q1 m1 q1 r0\n"
              "py/deep/q2 m2 q1 r0\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, PythonPahoTest, ::testing::Values("31", "311"));

}  // namespace
}  // namespace mqtt::test
