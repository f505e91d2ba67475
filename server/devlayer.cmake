# The server daemon's USB device layer: device manager, device records and
# threads, request queue, libusb event thread, libudev loader, raw
# configuration descriptors; plus the globals it shares with the daemon core.
# Its calls into the daemon core (server/core-hooks.h, server/ui.h) are
# defined by the daemon, and by stand-ins in the device layer's tests.
add_library(devlayer STATIC
    ${CMAKE_CURRENT_LIST_DIR}/srvglobals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rawdesc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libudev.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libusb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb-ctrl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb-bulk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb-iso.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devusb-action.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devmgr.cpp
)
target_include_directories(devlayer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(devlayer PUBLIC
    proto runtime chan PkgConfig::LIBUSB PkgConfig::LIBEVENT Threads::Threads ${CMAKE_DL_LIBS})
