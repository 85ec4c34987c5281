# Scale tables, rounding and the gain conversions of the panel (no Qt).
target_sources(cvmk_panel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rounding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scale_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gain.cpp)

cvmk_add_test(panel_scale_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/scale_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/gain_test.cpp
  LIBS cvmk_panel_core)
