# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model) and runs the built programs, tests included, under Wine:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZIP_REPAIR_WITH_GUI=OFF
#   cmake --build build-windows && ctest --test-dir build-windows
#
# The window too, against a Qt built for MinGW-w64 (scripts/build-qt-mingw.sh
# prints its folder):
#
#   cmake -S . -B build-windows-window -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH="$(scripts/build-qt-mingw.sh | tail -n 1)"

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIP_REPAIR_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${ZIP_REPAIR_MINGW_TRIPLET}-windres)

# The prefixes given (Qt's) are roots of their own: found under the sysroot
# alone, Qt never would be.
set(CMAKE_FIND_ROOT_PATH /usr/${ZIP_REPAIR_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One C++ runtime per process. Qt's DLLs use libstdc++-6.dll, so a build with
# the window uses the runtime's DLLs throughout (they ship beside the .exe).
# Without the window, libgcc, libstdc++ and winpthread are linked in, so that
# an .exe runs on its own (under Wine or on a machine without MinGW).
# ZIP_REPAIR_MINGW_RUNTIME_DIRS: where the compiler has those DLLs, and zlib's.
set(ZIP_REPAIR_MINGW_RUNTIME_DIRS "")
foreach(_dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
    OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE)
  cmake_path(GET _found PARENT_PATH _found)
  cmake_path(NORMAL_PATH _found)
  list(APPEND ZIP_REPAIR_MINGW_RUNTIME_DIRS "${_found}")
endforeach()
unset(_dll)
unset(_found)
if(DEFINED ZIP_REPAIR_WITH_GUI AND NOT ZIP_REPAIR_WITH_GUI)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# Wine, quiet and without dialogs: its own prefix in the build folder (so a
# user's ~/.wine is never touched), no debug channels, no Mono or Gecko
# installers, and no display to open windows on. Wine finds DLLs outside the
# prefix only on WINEPATH, the runtime's and Qt's folders; as its separator
# is CMake's list separator, the emulator is a script that sets it:
# ZIP_REPAIR_WINE_RUN (another prefix: environment ZIP_REPAIR_WINEPREFIX).
find_program(ZIP_REPAIR_WINE NAMES wine wine64)
if(ZIP_REPAIR_WINE)
  set(ZIP_REPAIR_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  set(_wine_path "")
  foreach(_dir IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _wine_path "Z:${_dir}/bin")
  endforeach()
  foreach(_dir IN LISTS ZIP_REPAIR_MINGW_RUNTIME_DIRS)
    list(APPEND _wine_path "Z:${_dir}")
  endforeach()
  set(ZIP_REPAIR_WINE_RUN "${CMAKE_BINARY_DIR}/wine-run")
  file(WRITE "${ZIP_REPAIR_WINE_RUN}" "#!/bin/sh
# Made by cmake/mingw-w64-x86_64.cmake: runs a program built for Windows under Wine.
export WINEPREFIX=\"\${ZIP_REPAIR_WINEPREFIX:-${ZIP_REPAIR_WINE_PREFIX}}\"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPATH='${_wine_path}'
exec '${ZIP_REPAIR_WINE}' \"\$@\"
")
  file(CHMOD "${ZIP_REPAIR_WINE_RUN}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;--unset=DISPLAY;--unset=WAYLAND_DISPLAY;${ZIP_REPAIR_WINE_RUN}")
  unset(_wine_path)
  unset(_dir)
endif()
