# The parameter codec as it was before its reader moved to simdjson (see LegacyEqService.h): the
# yardstick of eq_bench and the reference of the codec's fuzz target. Never linked into the
# service.
include_guard(GLOBAL)
add_library(ovra_eq_legacy STATIC EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/EqService.cpp ${CMAKE_CURRENT_LIST_DIR}/Decoders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Encoders.cpp ${CMAKE_CURRENT_LIST_DIR}/FastJson.cpp)
target_include_directories(ovra_eq_legacy PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ovra_eq_legacy PUBLIC ovra::common ovra::hexa ovra::jsonpath ovra::eq
    PRIVATE ovra_warnings)
