/*
 * Forwards console text and sink changes to the shared console in common.
 */
#include "nmxutil/Console.h"

#include "common/Console.h"

namespace nmxutil {

void Console(std::string_view text) { common::ConsolePrint(text); }

ConsoleSink SetConsoleSink(ConsoleSink sink) { return common::SetConsoleSink(std::move(sink)); }

}  // namespace nmxutil
