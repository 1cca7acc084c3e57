# Shared link settings of the two board tools: small, and nothing at run time
# beyond libc (and, for mdinreg, the support library).
function(board_tool target)
  target_compile_options(${target} PRIVATE -Os -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE
    -Wl,--as-needed -Wl,--gc-sections -static-libgcc -Wl,--build-id=none)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()
