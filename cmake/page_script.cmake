# Script mode: writes OUT, one site's page script as the shell injects it: the
# shared frame (FRAME) and the site's own text (SITE) as the body of one
# function, so that the frame's token and captured built-ins stay in its
# closure. The page tests run this same step (tests/page/harness.js).
#   cmake -DFRAME=page/frame.js -DSITE=page/zalo-bridge.js -DOUT=<file> -P cmake/page_script.cmake
file(READ "${FRAME}" frame)
file(READ "${SITE}" site)
file(WRITE "${OUT}.tmp" "(function () {\n'use strict';\n${frame}\n${site}\n})();\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
