# The renderer effects the library installs on the first model import: the cabinet IR
# effect and the NAM renderer that this tree builds (their SHA-256 digests are the
# internal renderer identities). The bytes are included by the assembler, so the large
# NAM renderer costs no compile time. A tree without the renderer files (no armhf
# sub-build) carries no resources, and model imports there fail their identity check.
set(orvex_renderer_resources_source ${CMAKE_CURRENT_BINARY_DIR}/generated/model_renderer_resources.cpp)
set(orvex_renderer_files)
set(orvex_renderer_entries)
if(TARGET cross-armhf OR (EXISTS "${ORVEX_NAM_RENDERER_FILE}" AND EXISTS "${ORVEX_FIRST_IR_RENDERER_FILE}"))
  set(orvex_renderer_files ${ORVEX_FIRST_IR_RENDERER_FILE} ${ORVEX_NAM_RENDERER_FILE})
  set(orvex_renderer_entries "orvex-veltrix-ir.so=${ORVEX_FIRST_IR_RENDERER_FILE}"
                             "orvex-veltrix-nam.so=${ORVEX_NAM_RENDERER_FILE}")
endif()

set(orvex_text "#include \"app/library/model_renderer_resources.hpp\"\n\n#include <iterator>\n\n")
set(orvex_table "")
set(orvex_index 0)
foreach(orvex_entry IN LISTS orvex_renderer_entries)
  string(FIND "${orvex_entry}" "=" orvex_split)
  string(SUBSTRING "${orvex_entry}" 0 ${orvex_split} orvex_name)
  math(EXPR orvex_after "${orvex_split} + 1")
  string(SUBSTRING "${orvex_entry}" ${orvex_after} -1 orvex_path)
  string(APPEND orvex_text
    "asm(\".section .rodata\\n.balign 16\\n.globl orvex_renderer_${orvex_index}_begin\\n"
    "orvex_renderer_${orvex_index}_begin:\\n.incbin \\\"${orvex_path}\\\"\\n"
    ".globl orvex_renderer_${orvex_index}_end\\norvex_renderer_${orvex_index}_end:\\n.previous\\n\");\n"
    "extern \"C\" const unsigned char orvex_renderer_${orvex_index}_begin[];\n"
    "extern \"C\" const unsigned char orvex_renderer_${orvex_index}_end[];\n")
  string(APPEND orvex_table "        {\"${orvex_name}\", orvex_renderer_${orvex_index}_begin, "
    "static_cast<std::size_t>(orvex_renderer_${orvex_index}_end - orvex_renderer_${orvex_index}_begin)},\n")
  math(EXPR orvex_index "${orvex_index} + 1")
endforeach()
string(APPEND orvex_text "\nnamespace OrvexModelRenderers {\n\nconst Resource* find(std::string_view file_name) noexcept {\n")
if(orvex_table STREQUAL "")
  string(APPEND orvex_text "    (void)file_name;\n    return nullptr;\n")
else()
  string(APPEND orvex_text "    static const Resource resources[] = {\n${orvex_table}    };\n"
    "    for (const Resource& resource : resources) {\n"
    "        if (file_name == resource.file_name) return &resource;\n    }\n    return nullptr;\n")
endif()
string(APPEND orvex_text "}\n\n}  // namespace OrvexModelRenderers\n")
set(orvex_renderer_identities_text "${CMAKE_BINARY_DIR}/engine/pedalboard/generated/renderer-identities.txt")
if(orvex_renderer_files)
  # The assembler includes the renderer files, which the compiler cache does not see: the
  # source is written again at build time with the renderers' digests (the identities file,
  # rewritten only when a renderer changes) in a comment, so that a changed renderer is a new
  # source to the cache as well as to the build.
  set(orvex_renderer_resources_template ${CMAKE_CURRENT_BINARY_DIR}/generated/model_renderer_resources.cpp.in)
  file(GENERATE OUTPUT ${orvex_renderer_resources_template} CONTENT "${orvex_text}")
  add_custom_command(
    OUTPUT ${orvex_renderer_resources_source}
    COMMAND ${CMAKE_COMMAND}
            -DTEMPLATE=${orvex_renderer_resources_template}
            -DIDENTITIES=${orvex_renderer_identities_text}
            -DOUTPUT=${orvex_renderer_resources_source}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/renderer_resources_source.cmake
    DEPENDS ${orvex_renderer_resources_template} ${orvex_renderer_identities_text}
            ${CMAKE_CURRENT_SOURCE_DIR}/renderer_resources_source.cmake
    COMMENT "Writing the model renderer resources for the current renderers"
    VERBATIM)
else()
  file(GENERATE OUTPUT ${orvex_renderer_resources_source} CONTENT "${orvex_text}")
endif()

add_library(orvex_model_renderer_resources STATIC ${orvex_renderer_resources_source})
target_include_directories(orvex_model_renderer_resources PRIVATE ${PROJECT_SOURCE_DIR})
if(orvex_renderer_files)
  # The renderer files come from the armhf sub-build, which declares no outputs; their
  # digests (the renderer identities, rewritten only when a renderer changes) stand for
  # them, so the resources are assembled again exactly when a renderer's bytes change.
  if(TARGET orvex_renderer_identities)
    add_dependencies(orvex_model_renderer_resources orvex_renderer_identities)
  endif()
  if(TARGET cross-armhf)
    add_dependencies(orvex_model_renderer_resources cross-armhf)
  endif()
endif()
