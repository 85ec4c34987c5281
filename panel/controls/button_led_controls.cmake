# The picture button, the LED controls and the pictures they draw.
target_sources(cvmk_panel_controls PRIVATE
  delphi_color.h
  picture_painter.h picture_painter.cpp
  t_pic_button.h t_pic_button.cpp
  t_lumi.h t_lumi.cpp
  t_bar_graph.h t_bar_graph.cpp
  t_level_meter.h t_level_meter.cpp)

cvmk_add_qt_test(panel_pic_button_test SOURCES tests/pic_button_test.cpp LIBS cvmk_panel_controls)
cvmk_add_qt_test(panel_lumi_test SOURCES tests/lumi_test.cpp LIBS cvmk_panel_controls)
cvmk_add_qt_test(panel_bar_graph_test SOURCES tests/bar_graph_test.cpp LIBS cvmk_panel_controls)
cvmk_add_qt_test(panel_level_meter_test SOURCES tests/level_meter_test.cpp LIBS cvmk_panel_controls)
