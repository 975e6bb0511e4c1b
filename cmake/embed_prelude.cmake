# Writes the vexa_pack prelude as one text into a C++ source: the master header with each of its
# #include "vp_*.h" lines replaced by that file, stored as a NUL-terminated byte array.
# usage: cmake -DPRELUDE_DIR=<include/vexa_pack> -DOUT=<file.cpp> -P embed_prelude.cmake
file(READ "${PRELUDE_DIR}/vexa_pack.h" text)
string(REGEX MATCHALL "#include \"vp_[a-z0-9_]+\\.h\"" includes "${text}")
foreach(inc IN LISTS includes)
  string(REGEX REPLACE "#include \"(vp_[a-z0-9_]+\\.h)\"" "\\1" name "${inc}")
  file(READ "${PRELUDE_DIR}/${name}" part)
  string(REPLACE "${inc}\n" "${part}" text "${text}")
endforeach()
string(LENGTH "${text}" text_length)
file(WRITE "${OUT}.txt" "${text}")
file(READ "${OUT}.txt" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from include/vexa_pack by cmake/embed_prelude.cmake; do not edit.\n"
"#include \"math/prelude_text.h\"\n\n"
"namespace vexang {\n\n"
"static const unsigned char kPreludeText[] = {\n${hex}0x00};\n\n"
"const char* prelude_text() { return reinterpret_cast<const char*>(kPreludeText); }\n"
"uint64_t prelude_text_length() { return ${text_length}; }\n\n"
"}  // namespace vexang\n")
file(REMOVE "${OUT}.txt")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
