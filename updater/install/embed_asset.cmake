# Writes a C++ source that holds the bytes of one file as a std::string_view constant, so the
# program needs no file at run time.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_asset.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Every byte as a hexadecimal escape; each escape ends where the next "\x" starts, so no digit
# that follows can extend it.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Lines of 24 bytes (96 characters of escapes).
string(REGEX REPLACE "(................................................................................................)"
       "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
     "// Generated at build time from ${name}; do not edit.\n"
     "#include \"install/assets.h\"\n\n"
     "namespace lumaret::assets {\n\n"
     "const std::string_view ${SYMBOL}{\n    \"${escaped}\",\n    ${size}};\n\n"
     "}  // namespace lumaret::assets\n")
