# Every module links this target PRIVATE so that its own code is held to the same warnings.
add_library(ovra_warnings INTERFACE)
target_compile_options(ovra_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wold-style-cast -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    $<$<BOOL:${OVRA_WERROR}>:-Werror>)
