# One stack size for every thread of the programs, on every system. The number is written once,
# as platform::kThreadStackSize (src/platform/include/platform/ThreadStack.h, which says why
# this size). On Linux platform::SetUpThreadStacks() sets it at start; on Windows it is the
# executable's stack reserve, which threads started without a size of their own get.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform/include/platform/ThreadStack.h _stack_line
     REGEX "kThreadStackSize = ")
string(REGEX MATCH "kThreadStackSize = ([0-9 *]+)" _stack_match "${_stack_line}")
math(EXPR OVRA_THREAD_STACK_SIZE "${CMAKE_MATCH_1}")

# ovra_thread_stack(<target>): links a program so that its threads get that stack. Its main
# calls platform::SetUpThreadStacks() first.
function(ovra_thread_stack target)
    if(WIN32)
        target_link_options(${target} PRIVATE "LINKER:--stack,${OVRA_THREAD_STACK_SIZE}")
    endif()
endfunction()
