# Freestanding i686 flags shared by the kernel, its test suites and modules.
set(KOVRA_KERNEL_DIR ${CMAKE_SOURCE_DIR}/KernelLand/Kernel)

set(KOVRA_KERNEL_COMMON_FLAGS
  --target=i686-elf -ffreestanding -nostdlibinc -fno-builtin
  -mno-sse -mno-mmx -mno-80387 -msoft-float
  -fno-pic -fno-pie -fno-stack-protector
  -fno-omit-frame-pointer
  # memset returns the end of the fill, so the compiler must never forward
  # its result as the destination through a tail call.
  -fno-optimize-sibling-calls
  -fno-asynchronous-unwind-tables
  -Wall -Wextra -Werror -Wthread-safety
  -fmacro-prefix-map=${KOVRA_KERNEL_DIR}/=
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

set(KOVRA_KERNEL_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

set(KOVRA_KERNEL_INCLUDES
  ${KOVRA_KERNEL_DIR}/include
  ${KOVRA_KERNEL_DIR}/arch/x86/include)

# kovra_kernel_objects(<target> <sources...>): an object library built with
# the kernel's flags.
function(kovra_kernel_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${KOVRA_KERNEL_INCLUDES})
  target_compile_options(${target} PRIVATE
    ${KOVRA_KERNEL_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_KERNEL_CXX_FLAGS}>)
endfunction()

# kovra_link_kernel(<output> <object libraries...>): link an image with the
# kernel's linker script.
function(kovra_link_kernel output)
  set(objs)
  foreach(lib ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(script ${KOVRA_KERNEL_DIR}/arch/x86/link.ld)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${output}
    COMMAND ld.lld -m elf_i386 -nostdlib -static -z max-page-size=0x1000
            --build-id=none -T ${script} -Map ${CMAKE_BINARY_DIR}/${output}.map
            -o ${CMAKE_BINARY_DIR}/${output} ${objs}
    DEPENDS ${objs} ${script} ${ARGN}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${output}")
  add_custom_target(${output}-image ALL DEPENDS ${CMAKE_BINARY_DIR}/${output})
endfunction()
