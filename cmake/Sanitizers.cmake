# OVRA_SANITIZE="address;undefined" or "thread" instruments the whole build.
if(OVRA_SANITIZE)
    list(JOIN OVRA_SANITIZE "," _ovra_sanitizers)
    add_compile_options(-fsanitize=${_ovra_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_ovra_sanitizers})
endif()

# GCC 12 reports uninitialised reads inside the standard library (std::regex, std::function)
# that only exist in its analysis of instrumented code.
if(OVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
endif()
