# SPDX-License-Identifier: MIT
# The web page: the converter and the decoder compiled to WebAssembly by emscripten, each a
# module that a worker instantiates once per run, packed with the page's own scripts and the zip
# library into one self-contained HTML file, with a SHA256SUMS beside it.
find_program(TUNSKEL_NODE NAMES node nodejs REQUIRED)
set(TUNSKEL_WEB_MODULES ${PROJECT_SOURCE_DIR}/web/node_modules
    CACHE PATH "The page's npm packages, installed from web/package-lock.json")

# Each run gets a new instance of its program, with a file system of its own in memory and the
# picked file mounted read-only where it is (WORKERFS); main is called by the worker. The input
# is read by waiting for the page (Asyncify), as no engine's worker can wait otherwise.
foreach(program tunskel tunskel-decode)
  string(REPLACE "-" "_" module_name "${program}_program")
  target_link_options(${program} PRIVATE
    -sMODULARIZE=1 -sEXPORT_NAME=${module_name} -sENVIRONMENT=worker
    -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 -sFORCE_FILESYSTEM=1 -lworkerfs.js
    "-sEXPORTED_RUNTIME_METHODS=[FS,callMain]"
    -sALLOW_MEMORY_GROWTH=1 -sDYNAMIC_EXECUTION=0 -sASYNCIFY=1
    "-sASYNCIFY_IMPORTS=[read_picked]")
endforeach()

set(page ${CMAKE_CURRENT_BINARY_DIR}/tunskel-${PROJECT_VERSION}-web.html)
set(page_parts web/page.html web/page.css web/page.js web/worker.js web/make_page.js
               src/core/messages.cpp)
list(TRANSFORM page_parts PREPEND ${PROJECT_SOURCE_DIR}/)
add_custom_command(
  OUTPUT ${page} ${CMAKE_CURRENT_BINARY_DIR}/SHA256SUMS
  COMMAND ${TUNSKEL_NODE} ${PROJECT_SOURCE_DIR}/web/make_page.js ${page} ${PROJECT_VERSION}
          $<TARGET_FILE_DIR:tunskel> ${TUNSKEL_WEB_MODULES}/fflate/umd/index.js
          ${PROJECT_SOURCE_DIR}/src/core/messages.cpp
  COMMAND sh -c "sha256sum tunskel-${PROJECT_VERSION}-web.html > SHA256SUMS"
  DEPENDS tunskel tunskel-decode ${page_parts} ${TUNSKEL_WEB_MODULES}/fflate/umd/index.js
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(web_page ALL DEPENDS ${page})
