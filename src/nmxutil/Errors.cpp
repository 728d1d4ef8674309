/*
 * Pairs the caller's text with a fixed error kind, one per function; the string is taken by value
 * and moved into the record.
 */
#include "nmxutil/Errors.h"

#include <utility>

namespace nmxutil {

common::Error RspTimeoutError(std::string text) {
    return {common::ErrorKind::Timeout, std::move(text)};
}

common::Error SesnAlreadyOpenError(std::string text) {
    return {common::ErrorKind::SesnAlreadyOpen, std::move(text)};
}

common::Error SesnClosedError(std::string text) {
    return {common::ErrorKind::SesnClosed, std::move(text)};
}

common::Error XportError(std::string text) { return {common::ErrorKind::Xport, std::move(text)}; }

}  // namespace nmxutil
