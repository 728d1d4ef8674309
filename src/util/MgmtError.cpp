/*
 * Makes management errors that carry the stack of the calling thread as their detail.
 */
#include "util/MgmtError.h"

#include <utility>

#include "StackDump.h"

namespace util {

common::Error NewMgmtError(std::string text) {
    common::Error e(common::ErrorKind::Mgmt, std::move(text));
    e.WithDetail(stackDump());
    return e;
}

common::Error ChildMgmtError(const common::Error& err) {
    const common::Error* inner = &err;
    // A chain of outer, middle and an I/O error ends at the I/O error; a management error without
    // a parent is itself the one wrapped.
    while (inner->Is(common::ErrorKind::Mgmt) && inner->Parent() != nullptr) {
        inner = inner->Parent();
    }
    common::Error e = common::Error::Wrap(common::ErrorKind::Mgmt, inner->Text(), *inner);
    e.WithDetail(stackDump());
    return e;
}

}  // namespace util
