# The tested-dump manifest is compiled in byte for byte, CR LF line ends
# included, as "tarnwick/gamedata/tested_dump.inc"; editing it reconfigures.
set(tested_dump_json ${CMAKE_CURRENT_LIST_DIR}/tested_dump.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tested_dump_json})
file(READ ${tested_dump_json} tested_dump_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," tested_dump_bytes "${tested_dump_hex}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/tarnwick/gamedata/tested_dump.inc
  CONTENT "// Generated from tested_dump.json.\nconstexpr char kTestedDumpBytes[] = {${tested_dump_bytes}};\n"
  @ONLY)
