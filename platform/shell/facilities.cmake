# The shell's facilities that stand on their own: the single-instance lock, notifications, file
# dialogs and the launch-at-login entry.
pkg_check_modules(Gtk3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(Notify REQUIRED IMPORTED_TARGET libnotify)

add_library(platform_shell_facilities STATIC single_instance.cpp autostart.cpp notifications.cpp
  dialogs.cpp)
target_link_libraries(platform_shell_facilities PUBLIC base platform_system
  PRIVATE PkgConfig::Gtk3 PkgConfig::Notify Threads::Threads)

quenlo_test(single_instance_test LABEL shell SOURCES tests/single_instance_test.cpp
  LIBS platform_shell_facilities)
quenlo_test(autostart_test LABEL shell SOURCES tests/autostart_test.cpp
  LIBS platform_shell_facilities PkgConfig::Gtk3)
# Each test starts its own session bus (dbus-daemon) and watches it with dbus-monitor.
quenlo_test(notifications_test LABEL shell SOURCES tests/notifications_test.cpp
  LIBS platform_shell_facilities PkgConfig::Gtk3)
# Each test starts its own display server (Xvfb) and drives the dialogs with xdotool.
quenlo_test(dialogs_test LABEL shell SOURCES tests/dialogs_test.cpp
  LIBS platform_shell_facilities PkgConfig::Gtk3)

# The clipboard's picture and the screen-area picker; the test starts its own display server
# (Xvfb) and drives the picker with xdotool, the clipboard with xclip.
add_library(platform_shell_pictures STATIC pictures.cpp)
target_link_libraries(platform_shell_pictures PUBLIC base PRIVATE PkgConfig::Gtk3)
quenlo_test(pictures_test LABEL ocr SOURCES tests/pictures_test.cpp
  LIBS platform_shell_pictures platform_system PkgConfig::Gtk3)
# The picker on a two-colour screen at display scale 1 and 2 (GDK_SCALE), driven with xdotool.
foreach(scale 1 2)
  quenlo_test(area_capture_scale${scale}_test LABEL ocr SOURCES tests/area_capture_test.cpp
    LIBS platform_shell_pictures platform_system PkgConfig::Gtk3)
  target_compile_definitions(area_capture_scale${scale}_test PRIVATE QUENLO_TEST_SCALE=${scale})
endforeach()
