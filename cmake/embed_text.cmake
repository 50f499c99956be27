# Writes a C++ source that defines one std::string_view holding a text file's bytes,
# from the first occurrence of START on (what comes before, such as an explanatory
# comment, is left out; an empty START keeps the whole file). Run as a build step:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DHEADER=page.h -DNAMESPACE=ns -DNAME=kText
#         [-DSTART=marker] -P embed_text.cmake
# The bytes go in as a brace-enclosed array, which has none of the length limits some
# compilers put on one string literal.
foreach(var INPUT OUTPUT HEADER NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

set(offset 0)
if(NOT "${START}" STREQUAL "")
  file(READ "${INPUT}" text)
  string(FIND "${text}" "${START}" offset)
  if(offset EQUAL -1)
    message(FATAL_ERROR "embed_text.cmake: '${START}' not found in ${INPUT}")
  endif()
endif()
file(READ "${INPUT}" hex OFFSET ${offset} HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 16 bytes a line, each as 0xNN.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
"// Generated from ${input_name} by embed_text.cmake at build time; edit ${input_name}.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const unsigned char kBytes[${size}] = {
${bytes}
};
}  // namespace

const std::string_view ${NAME}(reinterpret_cast<const char*>(kBytes), sizeof kBytes);

}  // namespace ${NAMESPACE}
")
