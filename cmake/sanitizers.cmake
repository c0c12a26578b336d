if(ZUM_SANITIZE)
  target_compile_options(zum_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zum_options INTERFACE -fsanitize=address,undefined)
endif()
