# The driver command client (no Qt).
target_sources(cvmk_panel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/driver_client.cpp)

if(TARGET cvmk_driver)  # cvmk_tvcoreif_testing comes with the driver (tvcoreif/)
  cvmk_add_test(panel_driver_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/driver_client_test.cpp
                LIBS cvmk_panel_core cvmk_tvcoreif_testing cvmk_host cvmk_driver cvmk_shared)
endif()
