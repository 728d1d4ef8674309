# Asio is header-only, so each file that includes it compiles its own copy of its templates.
# All of them must see the same configuration: two files with different Asio macros give two
# different layouts of the same class in one program, which then misbehaves (UBSan caught a
# handler constructed at a null address where one module had ASIO_NO_DEPRECATED and another
# not). The configuration is therefore set once here, for every file of the build.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)

# ThreadSanitizer does not model the fences Asio puts around handlers; without this it reports
# false races (and GCC warns about the fences, which -Werror turns into errors).
if("thread" IN_LIST OVRA_SANITIZE)
    add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()
