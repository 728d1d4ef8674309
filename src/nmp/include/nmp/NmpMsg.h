#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmp/NmpHdr.h"

namespace nmp {

/// A byte field of a record. Empty optional: never given a buffer (encoded as CBOR null);
/// an empty vector: a given but empty buffer (encoded as an empty byte string).
using ByteField = std::optional<std::vector<std::uint8_t>>;

/// The (op, group, id) key of a record.
struct Ogi {
    std::uint8_t Op = 0;
    std::uint16_t Group = 0;
    std::uint8_t Id = 0;

    auto operator<=>(const Ogi&) const = default;
};

/// Visits the fields of a record in the order of their CBOR keys (writable access).
class FieldVisitor {
public:
    virtual ~FieldVisitor() = default;
    virtual void Field(std::string_view key, std::uint32_t& v) = 0;
    virtual void Field(std::string_view key, std::int32_t& v) = 0;
    virtual void Field(std::string_view key, std::int64_t& v) = 0;
    virtual void Field(std::string_view key, std::string& v) = 0;
    virtual void Field(std::string_view key, ByteField& v) = 0;
};

/// Visits the fields of a record in the order of their CBOR keys (read-only access).
class ConstFieldVisitor {
public:
    virtual ~ConstFieldVisitor() = default;
    virtual void Field(std::string_view key, const std::uint32_t& v) = 0;
    virtual void Field(std::string_view key, const std::int32_t& v) = 0;
    virtual void Field(std::string_view key, const std::int64_t& v) = 0;
    virtual void Field(std::string_view key, const std::string& v) = 0;
    virtual void Field(std::string_view key, const ByteField& v) = 0;
};

struct NmpMsg;

/// What every request and response record begins with: its own header, which is never part of
/// the CBOR body. A record must not be changed while another thread encodes it.
class NmpBase {
public:
    virtual ~NmpBase() = default;

    NmpHdr& Hdr() { return hdr; }
    const NmpHdr& Hdr() const { return hdr; }
    /// Copies all 8 header fields from `h`.
    void SetHdr(const NmpHdr& h) { hdr = h; }
    /// A message whose header is a copy of this record's header and whose body is this record;
    /// the record must outlive the message.
    NmpMsg Msg() const;

    /// The record's type name, e.g. "TuneReadRsp".
    virtual std::string_view TypeName() const = 0;
    /// The op, group and id of the message table for this record.
    virtual Ogi Key() const = 0;
    virtual void VisitFields(FieldVisitor& v) = 0;
    virtual void VisitFields(ConstFieldVisitor& v) const = 0;

    NmpHdr hdr;
};

/// The interface of all request records.
class NmpReq : public NmpBase {};
/// The interface of all response records; every response has the device's result code "rc".
class NmpRsp : public NmpBase {};

using NmpReqPtr = std::shared_ptr<NmpReq>;
using NmpRspPtr = std::shared_ptr<NmpRsp>;

/// A message ready to encode: the header by value, the body by reference (not owned).
struct NmpMsg {
    NmpHdr Hdr;
    const NmpBase* Body = nullptr;
};

inline NmpMsg NmpBase::Msg() const { return NmpMsg{hdr, this}; }

/// The common implementation of a record type `Self` that lists its fields in a static
/// `fields(self, visitor)` and declares kName, kOp, kGroup and kId.
template <class Self, class Base>
class Record : public Base {
public:
    std::string_view TypeName() const override { return Self::kName; }
    Ogi Key() const override { return Ogi{Self::kOp, Self::kGroup, Self::kId}; }
    void VisitFields(FieldVisitor& v) override { Self::fields(static_cast<Self&>(*this), v); }
    void VisitFields(ConstFieldVisitor& v) const override {
        Self::fields(static_cast<const Self&>(*this), v);
    }
};

}  // namespace nmp
