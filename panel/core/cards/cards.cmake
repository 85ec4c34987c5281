# The main form's window-free half: card records, lists, main-thread calls, the state check's texts (no Qt).
target_sources(cvmk_panel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_discovery.cpp)

if(CORVELMK_TESTS AND TARGET cvmk_driver)  # cvmk_tvcoreif_testing comes with the driver (tvcoreif/)
  add_library(cvmk_panel_cards_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/fake_core_interface.cpp)
  target_link_libraries(cvmk_panel_cards_testing PUBLIC cvmk_panel_core cvmk_tvcoreif_testing)
  cvmk_add_test(panel_cards_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/card_discovery_test.cpp
                LIBS cvmk_panel_cards_testing)
endif()
