# OVRA_SANITIZE="address;undefined" or "thread" instruments the whole build.
if(OVRA_SANITIZE)
    list(JOIN OVRA_SANITIZE "," _ovra_sanitizers)
    add_compile_options(-fsanitize=${_ovra_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_ovra_sanitizers})
endif()
