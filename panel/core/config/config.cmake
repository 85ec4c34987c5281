# TConfig over INI files and registry keys, and the setup file's names (no Qt).
target_sources(cvmk_panel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ini_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/t_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_file.cpp)

cvmk_add_test(panel_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/t_config_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/tests/setup_file_test.cpp LIBS cvmk_panel_core cvmk_registry)
