# Writes the bytes of IN as a C++ array named NAME into OUT:
#   cmake -DIN=file -DOUT=file.inc -DNAME=symbol -P embed.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}.\ninline constexpr unsigned char ${NAME}[] = {${bytes}};\n")
