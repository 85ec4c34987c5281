# The window-independent half of every tool window: saving and loading into setups and snapshots, the title bar
# frame's state, and window positions (no Qt).
target_sources(cvmk_panel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/window_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/titlebar_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_placement.cpp)

cvmk_add_test(panel_windows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/window_setup_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/tests/window_placement_test.cpp LIBS cvmk_panel_core cvmk_registry)
