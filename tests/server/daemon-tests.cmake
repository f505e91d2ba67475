# End-to-end tests of the server daemon mvtessard: the real program inside
# isolated test hosts, with emulated USB devices.
if(TARGET mvtessard AND TARGET testbed AND TARGET usbemu AND TARGET tshost)
    add_executable(daemon_udp_listen ${CMAKE_CURRENT_LIST_DIR}/daemon_udp_listen.cpp)
    add_executable(daemon_ui_peer ${CMAKE_CURRENT_LIST_DIR}/daemon_ui_peer.cpp)

    foreach(t daemon_cmdline_test daemon_lifecycle_test daemon_conf_test)
        add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
        target_link_libraries(${t} PRIVATE testbed GTest::gtest_main)
        add_dependencies(${t} mvtessard usbemu tshost daemon_udp_listen daemon_ui_peer)
        if(TARGET server-cli)
            add_dependencies(${t} server-cli)
        endif()
        gtest_discover_tests(${t} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS daemon)
    endforeach()

    # The wire protocol from outside: a Python client in the test host.
    add_executable(daemon_net_test ${CMAKE_CURRENT_LIST_DIR}/daemon_net_test.cpp)
    target_compile_definitions(daemon_net_test PRIVATE
        WIRE_CLIENT_DIR="${CMAKE_CURRENT_LIST_DIR}/wire")
    target_link_libraries(daemon_net_test PRIVATE testbed GTest::gtest_main)
    add_dependencies(daemon_net_test mvtessard usbemu tshost tundelay)
    gtest_discover_tests(daemon_net_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180 LABELS daemon)

    # Connection floods against the caps (small caps set through the
    # daemon options).
    add_executable(daemon_limits_test ${CMAKE_CURRENT_LIST_DIR}/daemon_limits_test.cpp)
    target_compile_definitions(daemon_limits_test PRIVATE
        WIRE_CLIENT_DIR="${CMAKE_CURRENT_LIST_DIR}/wire"
        UI_FRONTEND_PY="${CMAKE_CURRENT_LIST_DIR}/ui_frontend.py")
    target_link_libraries(daemon_limits_test PRIVATE testbed GTest::gtest_main)
    add_dependencies(daemon_limits_test mvtessard usbemu tshost)
    if(TARGET server-cli)
        add_dependencies(daemon_limits_test server-cli)
    endif()
    gtest_discover_tests(daemon_limits_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180 LABELS daemon)

    # End-to-end figures of the network service (built, not run as a test).
    add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
    target_compile_definitions(net_bench PRIVATE WIRE_CLIENT_DIR="${CMAKE_CURRENT_LIST_DIR}/wire")
    target_link_libraries(net_bench PRIVATE testbed)
    add_dependencies(net_bench mvtessard usbemu tshost tundelay)
    if(TARGET usbprobe)
        add_dependencies(net_bench usbprobe)
    endif()

    # The control socket against a front end of its own (Debian's python3).
    add_executable(daemon_ui_test ${CMAKE_CURRENT_LIST_DIR}/daemon_ui_test.cpp)
    target_compile_definitions(daemon_ui_test PRIVATE
        UI_FRONTEND_PY="${CMAKE_CURRENT_LIST_DIR}/ui_frontend.py")
    target_link_libraries(daemon_ui_test PRIVATE testbed GTest::gtest_main)
    add_dependencies(daemon_ui_test mvtessard usbemu tshost)
    gtest_discover_tests(daemon_ui_test DISCOVERY_TIMEOUT 30
        PROPERTIES TIMEOUT 120 LABELS daemon PROCESSORS 2)
endif()
