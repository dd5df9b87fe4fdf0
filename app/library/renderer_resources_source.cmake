# Writes the model renderer resources source: the template with the current renderer
# identities in a comment at its top.
#
#   cmake -DTEMPLATE=<cpp.in> -DIDENTITIES=<renderer-identities.txt> -DOUTPUT=<cpp>
#         -P renderer_resources_source.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${TEMPLATE}" template)
file(STRINGS "${IDENTITIES}" identities)
set(text "// Renderers embedded below, by their identities:\n")
foreach(line IN LISTS identities)
  string(APPEND text "//   ${line}\n")
endforeach()
string(APPEND text "\n${template}")
file(WRITE "${OUTPUT}" "${text}")
