# The knob, the fader and the number label with its editor, and the pictures they draw.
target_sources(cvmk_panel_controls PRIVATE
  control_errors.h
  knob_geometry.h knob_geometry.cpp
  knob_pictures.h knob_pictures.cpp
  number_format.h number_format.cpp
  t_position_control.h t_position_control.cpp
  t_numeric_label.h t_numeric_label.cpp
  t_knob.h t_knob.cpp
  t_slider.h t_slider.cpp)

cvmk_add_qt_test(panel_knob_test SOURCES tests/knob_test.cpp LIBS cvmk_panel_controls)
cvmk_add_qt_test(panel_numeric_label_test SOURCES tests/numeric_label_test.cpp LIBS cvmk_panel_controls)
cvmk_add_qt_test(panel_slider_test SOURCES tests/slider_test.cpp LIBS cvmk_panel_controls)
