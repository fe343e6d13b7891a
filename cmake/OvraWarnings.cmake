# Warning and sanitizer flags shared by every target of the project.
add_library(ovra_build_flags INTERFACE)
target_compile_options(ovra_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(OVRA_WERROR)
  target_compile_options(ovra_build_flags INTERFACE -Werror)
endif()
if(OVRA_SANITIZE)
  set(_ovra_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(ovra_build_flags INTERFACE ${_ovra_san})
  target_link_options(ovra_build_flags INTERFACE ${_ovra_san})
endif()
