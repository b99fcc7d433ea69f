# cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_file.cmake
# Writes a header holding the file's bytes exactly (line ends included) as
# `inline constexpr std::string_view SYMBOL`.
get_filename_component(name ${INPUT} NAME)
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Break the literal every 64 bytes so the header stays readable to tools.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
math(EXPR size "${hex_length} / 2")
file(WRITE ${OUTPUT}.new "#pragma once\n// Generated from ${name}; do not edit.\n#include <string_view>\n\ninline constexpr std::string_view ${SYMBOL}{\n    \"${escaped}\",\n    ${size}};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
