# zentrova_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS concurrent ...] [TIMEOUT s])
# One Qt Test executable registered with CTest. Tests labelled "concurrent" also run in the
# ThreadSanitizer build.
function(zentrova_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/processruntimesetup.cpp)
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS} zentrova_platform)
  # A static Qt links only the default platform plugin; the tests run on the offscreen one.
  if(WIN32 AND TARGET Qt6::QOffscreenIntegrationPlugin)
    get_target_property(_qt_type Qt6::Core TYPE)
    if(_qt_type STREQUAL "STATIC_LIBRARY")
      qt_import_plugins(${name} INCLUDE Qt6::QOffscreenIntegrationPlugin)
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZENTROVA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZENTROVA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
