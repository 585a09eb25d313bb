# Keeps the Debian package's version equal to the program's: the newest entry
# of debian/changelog must name PROJECT_VERSION (a native package: no Debian
# revision). The configure step of every build, the package's included,
# stops with the two versions when they differ, so a release changes both
# together: project(... VERSION ...) in CMakeLists.txt and a new changelog
# entry.
set(_changelog ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
if(EXISTS ${_changelog})
  file(STRINGS ${_changelog} _first LIMIT_COUNT 1)
  if(NOT _first MATCHES "^quellmere \\(([^)]+)\\)")
    message(FATAL_ERROR "debian/changelog: the first line is not 'quellmere (VERSION) ...': ${_first}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog names version ${CMAKE_MATCH_1}, CMakeLists.txt ${PROJECT_VERSION}: "
                        "give both the same version (project() in CMakeLists.txt and a new changelog entry)")
  endif()
endif()
