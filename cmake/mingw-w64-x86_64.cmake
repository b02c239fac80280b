# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model) and runs the built programs, tests included, under Wine:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZIP_REPAIR_WITH_GUI=OFF
#   cmake --build build-windows && ctest --test-dir build-windows

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIP_REPAIR_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZIP_REPAIR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in, so that an .exe runs on its own
# (under Wine or on a machine without MinGW) without looking for their DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine, quiet and without dialogs: its own prefix in the build folder (so a
# user's ~/.wine is never touched), no debug channels, no Mono or Gecko
# installers, and no display to open windows on.
find_program(ZIP_REPAIR_WINE NAMES wine wine64)
if(ZIP_REPAIR_WINE)
  set(ZIP_REPAIR_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;--unset=DISPLAY;--unset=WAYLAND_DISPLAY"
      "WINEPREFIX=${ZIP_REPAIR_WINE_PREFIX};WINEARCH=win64;WINEDEBUG=-all"
      "WINEDLLOVERRIDES=mscoree,mshtml=;${ZIP_REPAIR_WINE}")
endif()
