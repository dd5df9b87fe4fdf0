# Writes the customer notices resource table (OrvexCustomerNotices): the notices text, their
# manifest and the application version, as C++ byte arrays.
#   cmake -DOUT_DIR=... -DNOTICES=... -DMANIFEST=... -DVERSION=... -P embed_notices.cmake
function(bytes_of file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  set(${out} "${body}" PARENT_SCOPE)
  set(${out}_size ${size} PARENT_SCOPE)
endfunction()

bytes_of("${NOTICES}" notices)
bytes_of("${MANIFEST}" manifest)
set(header "#pragma once\n// Generated from app/editor/notices; do not edit.\n\nnamespace OrvexCustomerNotices {\n")
string(APPEND header "extern char const THIRD_PARTY_NOTICES_txt[];\ninline constexpr int THIRD_PARTY_NOTICES_txtSize = ${notices_size};\n")
string(APPEND header "extern char const NOTICE_MANIFEST_json[];\ninline constexpr int NOTICE_MANIFEST_jsonSize = ${manifest_size};\n")
string(APPEND header "inline constexpr char const application_version[] = \"${VERSION}\";\n}\n")
set(source "// Generated from app/editor/notices; do not edit.\n#include \"orvex_customer_notices.hpp\"\n\nnamespace OrvexCustomerNotices {\n")
string(APPEND source "char const THIRD_PARTY_NOTICES_txt[] = {${notices} 0};\n")
string(APPEND source "char const NOTICE_MANIFEST_json[] = {${manifest} 0};\n}\n")
file(CONFIGURE OUTPUT "${OUT_DIR}/orvex_customer_notices.hpp" CONTENT "${header}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/orvex_customer_notices.cpp" CONTENT "${source}" @ONLY)
