list(APPEND ZENTROVA_UI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gamefolderstep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gamefolderstep.h
  ${CMAKE_CURRENT_LIST_DIR}/loginbasescreen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loginbasescreen.h
  ${CMAKE_CURRENT_LIST_DIR}/loginform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loginform.h
  ${CMAKE_CURRENT_LIST_DIR}/signinfields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signinfields.h
  ${CMAKE_CURRENT_LIST_DIR}/updatescript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updatescript.h
)
