# The server daemon's USB device layer: device manager, device records and
# threads, request queue, libusb event thread, libudev loader, raw
# configuration descriptors; plus the globals and core stand-ins it shares
# with the daemon core.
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
    ${CMAKE_CURRENT_LIST_DIR}/core-hooks.cpp
)
target_include_directories(devlayer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(devlayer PUBLIC
    proto runtime chan PkgConfig::LIBUSB PkgConfig::LIBEVENT Threads::Threads ${CMAKE_DL_LIBS})
