# The server daemon mvtessard: command line, start-up, main loop, shutdown,
# and the network service and control socket it starts.
if(TARGET devlayer AND TARGET ctlproto AND TARGET chan AND TARGET runtime)
    add_executable(mvtessard
        ${CMAKE_CURRENT_LIST_DIR}/main.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-client.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-output.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-cbc.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-device.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-urb.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-guard.cpp
        ${CMAKE_CURRENT_LIST_DIR}/net-auth.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ui.cpp
    )
    target_link_libraries(mvtessard PRIVATE
        devlayer proto ctlproto chan runtime
        PkgConfig::LIBUSB PkgConfig::LIBEVENT Threads::Threads ${CMAKE_DL_LIBS})
else()
    message(STATUS "mvtessard: waiting for the devlayer, chan and runtime libraries")
endif()
