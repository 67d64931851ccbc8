# cmake -DIN=<file> -DOUT=<unit> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake
#
# Writes one unit that defines `std::string_view <ns>::<name>()` over the exact
# bytes of <file> as a raw string literal. The unit names no path, so it
# compiles to the same bytes in every clone.
file(READ ${IN} text)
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
