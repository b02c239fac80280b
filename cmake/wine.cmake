# Tests cross-built for Windows run under Wine, the toolchain's emulator.
# What they need is prepared at build time:
# - the Wine prefix, created once: that takes several seconds, longer than
#   test discovery may, and tests started in parallel must not race to do it
#   (cmake/make_wine_prefix.sh);
# - Unix locales for the tests that run under other Windows locales. Wine
#   takes the Windows locale from the Unix one, and maps file names outside
#   ASCII only when that locale exists; they are compiled into the build
#   folder (LOCPATH) rather than installed system-wide.
# Sets ZIP_REPAIR_WINE_LOCALES (those available) and ZIP_REPAIR_WINE_LOCPATH,
# and ZIP_REPAIR_QTEST_OUTPUT, the arguments that make a Qt test's report
# arrive: what a program under Wine writes to its standard output through
# QTest is lost, while the Unix standard error, as a file, keeps it.
set(ZIP_REPAIR_WINE_LOCALES "")
set(ZIP_REPAIR_QTEST_OUTPUT "")
if(NOT CMAKE_CROSSCOMPILING OR NOT ZIP_REPAIR_WINE_PREFIX OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()
set(ZIP_REPAIR_QTEST_OUTPUT -o /dev/stderr,txt)

# The tests' Qt platform is set in the prefix's registry: Wine would not pass
# QT_QPA_PLATFORM on.
set(_ready "${ZIP_REPAIR_WINE_PREFIX}/.zip_repair_ready")
add_custom_command(
  OUTPUT "${_ready}"
  COMMAND "${CMAKE_CURRENT_LIST_DIR}/make_wine_prefix.sh" "${ZIP_REPAIR_WINE_PREFIX}"
          QT_QPA_PLATFORM=offscreen
  COMMAND "${CMAKE_COMMAND}" -E touch "${_ready}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/make_wine_prefix.sh"
  COMMENT "Creating the Wine prefix ${ZIP_REPAIR_WINE_PREFIX}"
  VERBATIM)
set(_outputs "${_ready}")

set(ZIP_REPAIR_WINE_LOCPATH "${CMAKE_BINARY_DIR}/locales")
find_program(ZIP_REPAIR_LOCALEDEF localedef)
foreach(_locale ru_RU zh_CN)
  if(ZIP_REPAIR_LOCALEDEF AND EXISTS "/usr/share/i18n/locales/${_locale}")
    set(_dir "${ZIP_REPAIR_WINE_LOCPATH}/${_locale}.UTF-8")
    add_custom_command(
      OUTPUT "${_dir}/LC_CTYPE"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${ZIP_REPAIR_WINE_LOCPATH}"
      COMMAND "${ZIP_REPAIR_LOCALEDEF}" -i ${_locale} -f UTF-8 "${_dir}"
      COMMENT "Compiling the locale ${_locale}.UTF-8"
      VERBATIM)
    list(APPEND _outputs "${_dir}/LC_CTYPE")
    list(APPEND ZIP_REPAIR_WINE_LOCALES ${_locale})
  else()
    message(STATUS "No ${_locale} locale to compile (Debian package locales): "
                   "the tests under that Windows locale are not run")
  endif()
endforeach()

add_custom_target(wine_test_setup ALL DEPENDS ${_outputs})
unset(_ready)
unset(_dir)
unset(_outputs)
