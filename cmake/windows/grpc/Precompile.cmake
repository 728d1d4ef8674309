# Loaded into gRPC's own CMake project by scripts/windows-deps.sh (CMAKE_PROJECT_INCLUDE): gives
# its two big libraries a precompiled header for their C++ sources, once gRPC's CMakeLists.txt
# has defined them. The C sources (upb's generated code) compile as before.
include_guard(GLOBAL)

function(ovra_precompile_grpc)
    foreach(target IN ITEMS grpc_unsecure grpc++_unsecure)
        target_precompile_headers(${target} PRIVATE
            "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Precompile.h>")
    endforeach()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL ovra_precompile_grpc)
