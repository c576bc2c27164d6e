# The command contract (src/commands/contract.json) is compiled into the
# program as its exact text; the page's typed bindings are generated from the
# same file (app/scripts/gen-bindings.mjs).
set(CLIPWREN_CONTRACT_FILE ${CMAKE_SOURCE_DIR}/src/commands/contract.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CLIPWREN_CONTRACT_FILE})
file(READ ${CLIPWREN_CONTRACT_FILE} _cw_contract_hex HEX)
string(LENGTH "${_cw_contract_hex}" _cw_contract_len)
math(EXPR _cw_contract_size "${_cw_contract_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _cw_contract_escaped "${_cw_contract_hex}")
set(CLIPWREN_CONTRACT_SOURCE ${CMAKE_BINARY_DIR}/generated/commands_contract.cpp)
set(_cw_contract_content "// Generated from src/commands/contract.json by cmake/contract.cmake.\n#include \"commands/contract.hpp\"\n\nnamespace clipwren::commands {\n\nstd::string_view contract_text() { return std::string_view(\"${_cw_contract_escaped}\", ${_cw_contract_size}); }\n\n}  // namespace clipwren::commands\n")
clipwren_write_if_changed(${CLIPWREN_CONTRACT_SOURCE} "${_cw_contract_content}")
list(APPEND CLIPWREN_SOURCES ${CLIPWREN_CONTRACT_SOURCE})
