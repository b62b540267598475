list(APPEND ZENTROVA_UI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/clientrepair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clientrepair.h
  ${CMAKE_CURRENT_LIST_DIR}/clientstart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clientstart.h
  ${CMAKE_CURRENT_LIST_DIR}/clientversiontext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clientversiontext.h
  ${CMAKE_CURRENT_LIST_DIR}/playscreen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playscreen.h
  ${CMAKE_CURRENT_LIST_DIR}/playwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playwindow.h
)
