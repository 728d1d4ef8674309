/*
 * Asks a running gRPC server about its services over the reflection stream, with messages built
 * and read as bare numbered fields. Ask() opens a stream, sends one request, reads one reply and
 * finishes the call, using a completion queue of its own, so calls share nothing but the stub.
 * ListServices() builds on it and unwraps the nested reply level by level with Values(). The
 * stream steps run strictly one after another, each with its own tag that Await() checks.
 */
#include "testsupport/ReflectionClient.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// The tag is a number dressed as a pointer. gRPC hands it back unchanged and it is never
// dereferenced.
void* Tag(std::intptr_t n) { return reinterpret_cast<void*>(n); }

// True only if an event came within 10 s, carries the expected tag and reports success. For a
// read, `ok` is false when the stream ended without a message. Comparing with a single tag works
// because one operation at a time is pending.
bool Await(::grpc::CompletionQueue& cq, std::intptr_t expected) {
    void* got = nullptr;
    bool ok = false;
    const auto status = cq.AsyncNext(&got, &ok, std::chrono::system_clock::now() + 10s);
    return status == ::grpc::CompletionQueue::GOT_EVENT && got == Tag(expected) && ok;
}

}  // namespace

// Creating the channel does not connect yet, so a server that cannot be reached shows up in the
// first Ask(), not here.
ReflectionClient::ReflectionClient(int port)
    : stub_(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  ::grpc::InsecureChannelCredentials())) {}

::testing::AssertionResult ReflectionClient::Ask(int requestField, const std::string& value,
                                                 google::protobuf::UnknownFieldSet& response) {
    google::protobuf::UnknownFieldSet request;
    // A set with one field serializes as a message with that field alone. Field 7 with "*" gives
    // the bytes 3A 01 2A: field number and wire type, length, text.
    request.AddLengthDelimited(requestField, value);
    std::string requestBytes;
    request.SerializeToString(&requestBytes);

    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::grpc::CompletionQueue cq;
    auto call = stub_.PrepareCall(
        &ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
    call->StartCall(Tag(1));
    if (!Await(cq, 1)) return ::testing::AssertionFailure() << "the call did not start";
    ::grpc::Slice slice(requestBytes);
    call->Write(::grpc::ByteBuffer(&slice, 1), Tag(2));
    if (!Await(cq, 2)) return ::testing::AssertionFailure() << "the request was not sent";
    ::grpc::ByteBuffer reply;
    call->Read(&reply, Tag(3));
    // The result is kept and not returned at once: the call must still be finished, and only
    // Finish() delivers the status that explains a missing reply.
    const bool answered = Await(cq, 3);
    // Tells the server that no more requests follow, so that it can end its side of the stream and
    // Finish() can complete.
    call->WritesDone(Tag(4));
    (void)Await(cq, 4);
    ::grpc::Status status;
    call->Finish(&status, Tag(5));
    (void)Await(cq, 5);
    cq.Shutdown();
    if (!answered) {
        return ::testing::AssertionFailure() << "no response: " << status.error_message();
    }
    std::vector<::grpc::Slice> slices;
    if (!reply.Dump(&slices).ok()) return ::testing::AssertionFailure() << "unreadable reply";
    std::string bytes;
    // gRPC may hand the message over in several slices; they are joined before parsing.
    for (const auto& part : slices)
        bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
    response.Clear();
    if (!response.ParseFromString(bytes)) {
        return ::testing::AssertionFailure() << "the response is no protobuf message";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReflectionClient::ListServices(std::vector<std::string>& names) {
    // Request field list_services = 7; response field list_services_response = 6, whose
    // services (field 1) carry their names in field 1.
    google::protobuf::UnknownFieldSet response;
    if (auto asked = Ask(7, "*", response); !asked) return asked;
    // Cleared only after a successful Ask(), so on failure the caller's list stays as it was.
    names.clear();
    for (const auto& list : Values(response, 6)) {
        for (const auto& service : Values(list, 1)) {
            for (const auto& name : Values(service, 1)) names.push_back(name);
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> ReflectionClient::Values(const google::protobuf::UnknownFieldSet& message,
                                                  int field) {
    std::vector<std::string> values;
    for (int i = 0; i < message.field_count(); ++i) {
        const auto& f = message.field(i);
        // Number and wire type must both match; a varint with the same number is passed over. A
        // field that is absent gives an empty vector.
        if (f.number() == field &&
            f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
            values.push_back(f.length_delimited());
        }
    }
    return values;
}

std::vector<std::string> ReflectionClient::Values(const std::string& bytes, int field) {
    google::protobuf::UnknownFieldSet message;
    // Strings, bytes and sub-messages share one wire type, so a value from Values() can be passed
    // in here again. Bytes that do not parse fail the running test, but the function still
    // returns.
    EXPECT_TRUE(message.ParseFromString(bytes));
    return Values(message, field);
}

}  // namespace testsupport
