// The module's own MQTT client against two brokers: Debian's mosquitto, started as a child
// process, and the embedded broker of this module. Messages both ways, the reconnection after
// the broker went away, and the bound on what a broker that does not read can pile up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "mqtt/Broker.h"
#include "mqtt/Client.h"

namespace mqtt::test {
namespace {

using namespace std::chrono_literals;

// A free loopback port: bound, read back and released.
std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel to pick a port, and getsockname then writes its choice
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A broker to talk to: mosquitto as a process, or the embedded one.
class Peer {
public:
    // The fixture deletes its broker through this base, so a test that never calls Stop still ends
    // it when peer_ is destroyed.
    virtual ~Peer() = default;
    // May be called again after Stop, with the same port, to bring the broker back.
    virtual void Start(std::uint16_t port) = 0;
    virtual void Stop() = 0;
};

class MosquittoPeer : public Peer {
public:
    void Start(std::uint16_t port) override {
        // Returns once the process is spawned, not once it listens, and reports no failed spawn:
        // that shows up later as a failed connection.
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"mosquitto", "-p", std::to_string(port)});
    }
    // Destroying the Child kills the process with SIGKILL and reaps it, so the process is gone
    // when this returns.
    void Stop() override { child_.reset(); }

private:
    std::unique_ptr<Child> child_;
};

class EmbeddedPeer : public Peer {
public:
    void Start(std::uint16_t port) override {
        BrokerOptions o;
        o.port = port;
        o.log = [](std::string_view) {};
        broker_ = std::make_unique<Broker>(o);
        // A failed ASSERT leaves only this function. When the call comes from SetUp, gtest then
        // skips the test body.
        ASSERT_TRUE(broker_->AddListener().Ok());
        ASSERT_TRUE(broker_->Serve().Ok());
    }
    void Stop() override { broker_.reset(); }

private:
    std::unique_ptr<Broker> broker_;
};

// Messages the client received, waited for with a bound.
class Inbox {
public:
    // Called from the client's onMessage while the test thread may be waiting in WaitFor, hence
    // the lock.
    void Add(const Publish& p) {
        std::lock_guard lk(mu_);
        // Topic and payload become one string, so "one" on mcu/log is stored as "mcu/log one".
        messages_.push_back(p.topic + " " + std::string(p.payload.begin(), p.payload.end()));
        cv_.notify_all();
    }
    ::testing::AssertionResult WaitFor(std::size_t n) {
        std::unique_lock lk(mu_);
        // The count n is the total since construction, not the number still to come. The predicate
        // is checked before sleeping, so messages that arrived earlier count.
        if (cv_.wait_for(lk, 15s, [&] { return messages_.size() >= n; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << messages_.size() << " messages, wanted " << n;
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> Messages() {
        std::lock_guard lk(mu_);
        return messages_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
};

// Connects, retrying while a just-started broker process is not listening yet.
common::Result<std::unique_ptr<Client>> ConnectSoon(const ClientOptions& o) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto c = Client::Connect(o);
        // The deadline is checked after an attempt, so there is at least one, and on giving up the
        // caller gets the last error to print.
        if (c.Ok() || std::chrono::steady_clock::now() > deadline) return c;
        std::this_thread::sleep_for(50ms);
    }
}

class ClientTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "mosquitto") {
            peer_ = std::make_unique<MosquittoPeer>();
        } else {
            peer_ = std::make_unique<EmbeddedPeer>();
        }
        // Kept for the whole test: a restarted broker must listen where the client keeps retrying.
        port_ = FreePort();
        peer_->Start(port_);
    }

    ClientOptions Options(const std::string& id) {
        ClientOptions o;
        o.port = port_;
        o.clientId = id;
        o.connectTimeout = 5s;
        // Short pauses between attempts, so that a reconnection fits easily into the 15 s the test
        // allows.
        o.reconnectMin = 50ms;
        o.reconnectMax = 200ms;
        return o;
    }

    std::unique_ptr<Peer> peer_;
    std::uint16_t port_ = 0;
};

TEST_P(ClientTest, PublishedMessagesReachASubscriberInOrder) {
    // Declared before the client whose callback refers to it: locals are destroyed in reverse
    // order, so the client goes first.
    Inbox inbox;
    auto subOptions = Options("sub");
    subOptions.onMessage = [&](const Publish& p) { inbox.Add(p); };
    auto sub = ConnectSoon(subOptions);
    ASSERT_TRUE(sub.Ok()) << sub.Err().Text();
    // Subscribed before anything is published, and the wildcard covers mcu/log. The code is the
    // granted QoS, here 0.
    auto code = (*sub)->Subscribe("mcu/#", 0, 5s);
    ASSERT_TRUE(code.Ok()) << code.Err().Text();
    EXPECT_EQ(*code, 0);

    // Needs no retries: the subscriber's connection has shown that the broker is listening.
    auto pub = Client::Connect(Options("pub"));
    ASSERT_TRUE(pub.Ok()) << pub.Err().Text();
    for (const char* line : {"one", "two", "three"}) {
        ASSERT_TRUE((*pub)->Publish("mcu/log", line).Ok());
    }
    ASSERT_TRUE(inbox.WaitFor(3));
    EXPECT_EQ(inbox.Messages(),
              (std::vector<std::string>{"mcu/log one", "mcu/log two", "mcu/log three"}));
}

TEST_P(ClientTest, ReconnectsAfterTheBrokerCameBack) {
    // These outlive the client declared below, whose callback locks and sets them.
    std::mutex mu;
    std::condition_variable cv;
    bool lost = false;
    auto options = Options("publisher");
    options.onConnectionLost = [&] {
        std::lock_guard lk(mu);
        lost = true;
        cv.notify_all();
    };
    auto client = ConnectSoon(options);
    ASSERT_TRUE(client.Ok()) << client.Err().Text();

    peer_->Stop();
    {
        // Without this wait the client might not have noticed the loss yet, and the publish below
        // could still be accepted.
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return lost; }));
    }
    // A publish without a connection is refused, not kept for later.
    EXPECT_FALSE((*client)->Publish("mcu/log", "while away").Ok());

    peer_->Start(port_);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Leaves on success or at the deadline; the assertion after it tells which.
    while (!(*client)->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE((*client)->IsConnected());

    Inbox inbox;
    auto subOptions = Options("sub");
    subOptions.onMessage = [&](const Publish& p) { inbox.Add(p); };
    auto sub = Client::Connect(subOptions);
    ASSERT_TRUE(sub.Ok()) << sub.Err().Text();
    ASSERT_TRUE((*sub)->Subscribe("mcu/log", 0, 5s).Ok());
    EXPECT_TRUE((*client)->Publish("mcu/log", "back").Ok());
    ASSERT_TRUE(inbox.WaitFor(1));
    // As the first message, this also shows that "while away" was not delivered late to this
    // subscriber.
    EXPECT_EQ(inbox.Messages().front(), "mcu/log back");
}

// The parameter doubles as the test name's suffix and as the string SetUp compares; any value but
// "mosquitto" selects the embedded broker.
INSTANTIATE_TEST_SUITE_P(Brokers, ClientTest, ::testing::Values("mosquitto", "embedded"),
                         [](const auto& p) { return std::string(p.param); });

TEST(ClientConnectTest, NoBrokerFailsTheFirstConnection) {
    ClientOptions o;
    // Nothing listens on the released port, so Connect must return an error instead of retrying in
    // the background.
    o.port = FreePort();
    o.connectTimeout = 5s;
    auto c = Client::Connect(o);
    ASSERT_FALSE(c.Ok());
    EXPECT_NE(c.Err().Text().find("is not reachable"), std::string::npos) << c.Err().Text();
}

// A broker that accepts the connection and then never reads: publishing must stop at the
// bound instead of piling messages up.
TEST(ClientConnectTest, ABrokerThatDoesNotReadMakesPublishRefuseAtTheBound) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

    // Fulfilled by the test thread to end the server thread's wait early.
    std::promise<void> done;
    std::thread server([&listener, finished = done.get_future()] {
        int fd = ::accept(listener, nullptr, nullptr);
        // A small receive buffer lets the kernel absorb little, so unsent data backs up into the
        // client sooner.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::uint8_t buf[64];
        (void)::recv(fd, buf, sizeof buf, 0);  // the CONNECT
        // Connect succeeds only if the handshake is answered, so the server reads once and replies
        // before it goes silent.
        const Bytes ack = Encode(Connack{});
        (void)::send(fd, ack.data(), ack.size(), 0);
        finished.wait_for(30s);  // not reading until the test has its answer
        ::close(fd);
    });
    ClientOptions o;
    o.port = ntohs(a.sin_port);
    o.reconnect = false;
    o.maxPendingBytes = 64 * 1024;
    auto client = Client::Connect(o);
    ASSERT_TRUE(client.Ok()) << client.Err().Text();

    const std::string line(1024, 'x');
    bool refused = false;
    // About 64 of these 1 KiB messages fill the 64 KiB bound; 20,000 of them, some 20 MB, leave
    // ample room for what the socket buffers take first.
    for (int i = 0; i < 20'000 && !refused; ++i)
        refused = !(*client)->Publish("mcu/log", line).Ok();
    EXPECT_TRUE(refused);
    // The refused message must not have been added to the backlog.
    EXPECT_LE((*client)->PendingBytes(), o.maxPendingBytes);
    // The client is destroyed while the server still does not read, so its shutdown cannot depend
    // on the backlog being taken.
    client->reset();
    done.set_value();
    // The thread uses the listener by reference, so it is joined before the socket is closed.
    server.join();
    ::close(listener);
}

}  // namespace
}  // namespace mqtt::test
