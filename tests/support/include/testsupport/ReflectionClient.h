#pragma once
// A gRPC tool's side of server reflection (grpc.reflection.v1alpha), spoken with the generic
// stub: the tests know the reflection messages by their field numbers only, so that they link
// no second copy of their schema.
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

class ReflectionClient {
public:
    /// A client of the server on 127.0.0.1:port.
    explicit ReflectionClient(int port);

    /// One request (a ServerReflectionRequest with one field set) and its response's fields.
    ::testing::AssertionResult Ask(int requestField, const std::string& value,
                                   google::protobuf::UnknownFieldSet& response);

    /// The names of the services the server lists (request list_services).
    ::testing::AssertionResult ListServices(std::vector<std::string>& names);

    /// The length-delimited values of one field of a message, in order.
    static std::vector<std::string> Values(const google::protobuf::UnknownFieldSet& message,
                                           int field);

    /// The length-delimited values of one field of a sub-message given as its bytes.
    static std::vector<std::string> Values(const std::string& bytes, int field);

private:
    ::grpc::GenericStub stub_;
};

}  // namespace testsupport
