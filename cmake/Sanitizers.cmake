# OVRA_SANITIZE="address;undefined" or "thread" instruments the whole build.
if(OVRA_SANITIZE)
    list(JOIN OVRA_SANITIZE "," _ovra_sanitizers)
    add_compile_options(-fsanitize=${_ovra_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_ovra_sanitizers})
endif()

# ThreadSanitizer does not model the fences Asio puts around handlers; without this it reports
# false races (and GCC warns about the fences, which -Werror turns into errors).
if("thread" IN_LIST OVRA_SANITIZE)
    add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()

# GCC 12 reports uninitialised reads inside the standard library (std::regex, std::function)
# that only exist in its analysis of instrumented code.
if(OVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
endif()
