# The Windows cross build of the service's core (loaded by the top-level CMakeLists when the
# mingw-w64 toolchain file is in use). Only the modules that need neither gRPC, Paho nor Qt are
# built; POSIX-only pieces are left out by each module's own if(WIN32) branch.

# Debian ships the header-only libraries for the build machine only: /usr/include cannot be put
# on the target's include path as a whole (its C library headers would shadow mingw's), so the
# few libraries the core needs are linked one by one into a directory of their own.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(entry nlohmann asio asio.hpp spdlog fmt CLI)
    if(NOT EXISTS /usr/include/${entry})
        message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${entry} ${_host_headers}/${entry} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${_host_headers})
set(ASIO_INCLUDE_DIR ${_host_headers} CACHE PATH "Asio's headers for the cross build" FORCE)

# fmt and spdlog as header-only libraries, so that no library built for Linux is picked up.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
    INTERFACE_LINK_LIBRARIES fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)

# simdjson from the single-file sources of Debian's source package, which scripts/setup.sh puts
# beside the installed version's number (the Debian package has a Linux library only).
execute_process(COMMAND dpkg-query -W -f=\${Version} libsimdjson-dev
    OUTPUT_VARIABLE _simdjson_version RESULT_VARIABLE _simdjson_query ERROR_QUIET)
set(OVRA_SIMDJSON_SOURCE_DIR /usr/local/src/simdjson-${_simdjson_version} CACHE PATH
    "simdjson's single-file sources (simdjson.h, simdjson.cpp) for the cross build")
if(NOT _simdjson_query EQUAL 0 OR NOT EXISTS ${OVRA_SIMDJSON_SOURCE_DIR}/simdjson.cpp)
    message(FATAL_ERROR "simdjson's sources are missing in ${OVRA_SIMDJSON_SOURCE_DIR}: "
        "run scripts/setup.sh")
endif()
add_library(ovra_simdjson STATIC EXCLUDE_FROM_ALL ${OVRA_SIMDJSON_SOURCE_DIR}/simdjson.cpp)
target_include_directories(ovra_simdjson SYSTEM PUBLIC ${OVRA_SIMDJSON_SOURCE_DIR})
# Optimised even in Debug builds: it is a parser, not our code, and -O0 makes it crawl.
target_compile_options(ovra_simdjson PRIVATE -O2 -w)
add_library(simdjson::simdjson ALIAS ovra_simdjson)

# GoogleTest from the sources that libgtest-dev installs; it defines GTest::gtest and friends.
if(BUILD_TESTING)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The modules' find_package calls find these small package files, which only say "found": the
# targets above already stand for the packages.
set(_packages ${CMAKE_BINARY_DIR}/cross-packages)
foreach(pkg fmt spdlog nlohmann_json GTest CLI11 simdjson)
    file(WRITE ${_packages}/${pkg}/${pkg}Config.cmake "# Defined by cmake/windows/Cross.cmake\n")
    file(WRITE ${_packages}/${pkg}/${pkg}ConfigVersion.cmake
        "set(PACKAGE_VERSION 99)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
    set(${pkg}_DIR ${_packages}/${pkg} CACHE PATH "" FORCE)
endforeach()

# The gRPC stack cross-built from Debian's source packages (scripts/windows-deps.sh). With it
# the service itself is built; without it only the modules below the gRPC layer.
set(OVRA_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix of the cross-built gRPC and protobuf libraries")

# Qt cross-built as static libraries (scripts/windows-deps.sh). With it the launcher is built.
set(OVRA_WINDOWS_QT_PREFIX "" CACHE PATH "Prefix of the cross-built Qt 5 (static)")
if(OVRA_WINDOWS_QT_PREFIX)
    # A root of its own, so that find_package(Qt5) and Qt's own look-ups of its components
    # (which search its prefix) stay inside it.
    list(APPEND CMAKE_FIND_ROOT_PATH ${OVRA_WINDOWS_QT_PREFIX})
    list(APPEND CMAKE_PREFIX_PATH ${OVRA_WINDOWS_QT_PREFIX})
endif()

# Modules of the cross build, lowest first.
set(OVRA_WINDOWS_MODULES
    common crc platform
    jsonpath logger mqtt
    nmp nmxutil util mgmt sesn xact nmserial
    hexa eq
    commInterface nmtcp)
if(OVRA_WINDOWS_DEPS_PREFIX)
    include(windows/GrpcStack)
    list(APPEND OVRA_WINDOWS_MODULES amp amp/api/grpc)
endif()
list(APPEND OVRA_WINDOWS_MODULES cmd/amp)
if(OVRA_WINDOWS_QT_PREFIX AND OVRA_BUILD_LAUNCHER)
    list(APPEND OVRA_WINDOWS_MODULES launcher)
endif()

# Tests that need a POSIX peer (a pseudo-terminal, a Linux program or library) and so cannot run
# under Wine; ovra_test skips them in this build.
set(OVRA_WINDOWS_SKIP_TESTS
    mqtt_peers_test   # mosquitto's command-line clients
    mqtt_paho_test    # the Paho C++ client
    mqtt_broker_test  # a test client on POSIX sockets (test/RawClient.h)
    mqtt_flow_test    # the same client
    mqtt_client_test  # mosquitto as a process, POSIX sockets
    amp_mqtt_publisher_test  # a stuck subscriber on POSIX sockets
    nmserial_xport_test  # a pseudo-terminal as the line (tests/windows covers a real COM port)
    hexa_test         # mkdtemp and popen; the file replacement is covered by platform_file_test
    logger_test       # removes its folder while the log file is open, which Windows refuses
    platform_text_test  # Wine 8 has no code page 54936 (GB18030); Windows has
)

# Cases of a test that Wine cannot run, left out by name: the preset names' GB18030
# conversion (code page 54936, which Wine 8 lacks).
set(OVRA_WINDOWS_TEST_FILTER_amp_presets_test
    "PresetName.*:Cases/NameFromDevice.*:Cases/NameToDevice.*")

# The Paho libraries are looked up only for mqtt_paho_test, which this build skips: mark them
# as not needed so that the lookup does not fail.
set(PAHO_MQTTPP3_LIB paho-mqttpp3-not-in-cross-build CACHE FILEPATH "" FORCE)
set(PAHO_MQTT3AS_LIB paho-mqtt3as-not-in-cross-build CACHE FILEPATH "" FORCE)

# Asio (the broker, the log relay) on Windows sockets.
link_libraries(ws2_32 mswsock)
