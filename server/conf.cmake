# The server daemon's settings: sharing rules, the settings database and the
# configuration file. The device manager matches devices against the rules,
# so they join the device layer's library.
if(TARGET devlayer)
    target_sources(devlayer PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/conf-rule.cpp
        ${CMAKE_CURRENT_LIST_DIR}/conf-db.cpp
        ${CMAKE_CURRENT_LIST_DIR}/conf-file.cpp
        ${CMAKE_CURRENT_LIST_DIR}/as-user.cpp
        ${CMAKE_CURRENT_LIST_DIR}/conf-limits.cpp
    )
    target_link_libraries(devlayer PUBLIC PkgConfig::SQLITE)
endif()
