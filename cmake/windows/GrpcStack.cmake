# gRPC, protobuf and what they need, cross-built as static libraries into
# OVRA_WINDOWS_DEPS_PREFIX by scripts/windows-deps.sh. Defines the targets the Linux build gets
# from Debian's packages: protobuf::libprotobuf and protobuf::protoc (the Linux compiler of the
# same version: generated code does not depend on the target), and PkgConfig::GRPCPP.
set(_prefix ${OVRA_WINDOWS_DEPS_PREFIX})
if(NOT EXISTS ${_prefix}/.complete)
    message(FATAL_ERROR "${_prefix} is not a complete dependency prefix: run scripts/windows-deps.sh")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${_prefix})

find_program(OVRA_HOST_PROTOC protoc REQUIRED)
add_executable(protobuf::protoc IMPORTED GLOBAL)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${OVRA_HOST_PROTOC})
set(Protobuf_INCLUDE_DIRS ${_prefix}/include CACHE PATH "" FORCE)

add_library(protobuf::libprotobuf STATIC IMPORTED GLOBAL)
set_target_properties(protobuf::libprotobuf PROPERTIES
    IMPORTED_LOCATION ${_prefix}/lib/libprotobuf.a
    INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include)
# Every archive gRPC needs: its libraries without TLS (the service and its clients speak plain
# gRPC on the local machine). lld, the cross build's linker, resolves symbols across archives in
# any order, so no link groups are needed.
file(GLOB _absl ${_prefix}/lib/libabsl_*.a)
set(_grpc_libs grpc++_unsecure grpc_unsecure gpr upb address_sorting re2 cares)
set(_grpc_paths)
foreach(lib IN LISTS _grpc_libs)
    if(NOT EXISTS ${_prefix}/lib/lib${lib}.a)
        message(FATAL_ERROR "${_prefix}/lib/lib${lib}.a is missing: run scripts/windows-deps.sh")
    endif()
    list(APPEND _grpc_paths ${_prefix}/lib/lib${lib}.a)
endforeach()
add_library(PkgConfig::GRPCPP INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::GRPCPP PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
    INTERFACE_LINK_LIBRARIES
        "${_grpc_paths};${_absl};protobuf::libprotobuf;/usr/${OVRA_MINGW_TRIPLE}/lib/libz.a;ws2_32;iphlpapi;bcrypt;advapi32;user32;dbghelp")
