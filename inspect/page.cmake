# The request inspector's page, inspector_page.html, built into the binary: the
# file is read when CMake configures and written into a generated source as one
# raw string literal; an edit to the page makes the next build configure again.
# Included from this folder's CMakeLists.txt; defines pellix_inspect_page.
set(pellix_inspect_page_html ${CMAKE_CURRENT_LIST_DIR}/inspector_page.html)
set(pellix_inspect_page_source ${CMAKE_CURRENT_BINARY_DIR}/inspector_page_html.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pellix_inspect_page_html})

file(READ ${pellix_inspect_page_html} pellix_inspect_page_text)
# The literal would end early at its closing delimiter.
string(FIND "${pellix_inspect_page_text}" ")pellixpage\"" pellix_inspect_page_delimiter)
if(NOT pellix_inspect_page_delimiter EQUAL -1)
  message(FATAL_ERROR "inspector_page.html holds the raw string's closing delimiter )pellixpage\"")
endif()
# @ONLY: the page's own ${...} (template literals in its script) stay as they are;
# a substituted value is never scanned again.
file(CONFIGURE OUTPUT ${pellix_inspect_page_source} @ONLY CONTENT
"// Generated from inspect/inspector_page.html by inspect/page.cmake; edit the page, not this.
#include <string_view>

namespace pellix {

extern const std::string_view inspectorPageHtml;
const std::string_view inspectorPageHtml = R\"pellixpage(@pellix_inspect_page_text@)pellixpage\";

}  // namespace pellix
")

add_library(pellix_inspect_page STATIC ${CMAKE_CURRENT_LIST_DIR}/inspector_page.cpp ${pellix_inspect_page_source})
target_include_directories(pellix_inspect_page PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(pellix_inspect_page PUBLIC cxx_std_20)
