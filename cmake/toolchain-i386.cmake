# 32-bit x86 Linux over Debian's i386 libraries. SSE2 arithmetic keeps doubles
# at 64 bits (x87 would compute with 80-bit excess precision).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Some x86_64 kernels here run without 32-bit support: tests then run under
# user-mode emulation (the scripts install qemu-user). The 32-bit dynamic
# loader, run as a program, tells which case this is.
execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE _morvel_native32 OUTPUT_QUIET ERROR_QUIET)
if(NOT _morvel_native32 EQUAL 0 AND EXISTS /usr/bin/qemu-i386)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
endif()
