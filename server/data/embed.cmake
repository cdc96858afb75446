# embed.cmake -- writes OUTPUT, a C++ source holding the bytes of INPUT as
# tarnwheel::detail::kDictionaryData. Run as: cmake -DINPUT=... -DOUTPUT=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initializer into lines of 32 bytes to keep the file readable by tools.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
  "#include \"dictionary_data.hpp\"\n\n"
  "namespace tarnwheel::detail {\n\n"
  "alignas(64) const unsigned char kDictionaryData[] = {\n${bytes}\n};\n"
  "const std::size_t kDictionarySize = ${size};\n\n"
  "}  // namespace tarnwheel::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
