# cmake -DIN=<font file> -DOUT=<source> -P embed_font.cmake: writes the font's bytes as a C++ array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN} at build time; do not edit.\n#include <cstddef>\n\n"
     "namespace pelvaro::console::detail {\n"
     "extern const unsigned char kStandardFont[] = {\n${bytes}\n};\n"
     "extern const std::size_t kStandardFontSize = ${size};\n"
     "}  // namespace pelvaro::console::detail\n")
