# The Debian package: the agent, its service unit and its settings file (a
# conffile). scripts/package builds it; the library dependencies are found by
# dpkg-shlibdeps from the binary as built.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rcagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rcagent developers <rcagent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Agent for remote-controlled vehicles")
set(CPACK_PACKAGE_DESCRIPTION
    "Turns the phone app's commands into the vehicle's outputs, stops the vehicle when commands stop, streams the camera, provisions WiFi and plays prompts.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Only the agent: the command-line phone is a development tool.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};rcagent;agent;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the media elements
# of the camera stream and TLS for the HTTPS clients built on GLib.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, glib-networking")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
