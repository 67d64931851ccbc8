# cmake -DIN=<file> -DOUT=<unit> -DNAMESPACE=<ns> -DFUNCTION=<name> [-DPARTS=<file>...] -P embed_text.cmake
#
# Writes one unit that defines `std::string_view <ns>::<name>()` over the exact
# bytes of <file> as a raw string literal. The unit names no path, so it
# compiles to the same bytes in every clone.
#
# Each of PARTS (a list) takes the place of the line "//@vantory-part <its
# file name>" of <file>, byte for byte, so one document can be kept in several
# files and still be embedded as the one text.
file(READ ${IN} text)
foreach(part IN LISTS PARTS)
  cmake_path(GET part FILENAME part_name)
  set(marker "\n//@vantory-part ${part_name}\n")
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN} has no line //@vantory-part ${part_name}")
  endif()
  file(READ ${part} part_text)
  string(REPLACE "${marker}" "\n${part_text}" text "${text}")
endforeach()
set(delimiter "vantory_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )${delimiter}\"")
endif()
set(unit "// Generated: the document of ${NAMESPACE}::${FUNCTION}, byte for byte. Edit the document, not this unit.\n")
string(APPEND unit "#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
string(APPEND unit "std::string_view ${FUNCTION}() {\n  static constexpr char text[] = R\"${delimiter}(${text})${delimiter}\";\n")
string(APPEND unit "  return {text, sizeof text - 1};\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT} "${unit}")
