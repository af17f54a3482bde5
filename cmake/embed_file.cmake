# Writes one file as a C++ byte array: -DIN=<file> -DOUT=<cpp> -DNAMESPACE=<ns> -DVAR=<name>.
# The array ends with a NUL byte that the size does not count, so the bytes can be read as text.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "${IN} is missing (scripts/install-deps installs it)")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR n "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated at build time from ${IN}; do not edit.\n#include <cstddef>\nnamespace ${NAMESPACE} {\nextern const unsigned char ${VAR}[] = {\n${bytes}0x00\n};\nextern const std::size_t ${VAR}_size = ${n};\n}\n")
