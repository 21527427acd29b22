# Writes a C++ source that holds a file's bytes as a string_view constant.
#   cmake -DINPUT=<file> [-DPRELUDE=<file>] -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# The prelude's bytes, when one is named, come first.
file(READ "${INPUT}" hex HEX)
if(PRELUDE)
  file(READ "${PRELUDE}" prelude_hex HEX)
  set(hex "${prelude_hex}${hex}")
endif()
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace { constexpr char k_bytes[] = {${bytes}}; }\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(k_bytes, sizeof k_bytes);\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
