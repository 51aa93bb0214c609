# The Debian package: the agent, its service unit and its settings file (a
# conffile). scripts/package builds it; the library dependencies are found by
# dpkg-shlibdeps from the binary as built.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rcagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(RCAGENT_PACKAGE_CONTACT "rcagent developers <rcagent@rcagent.invalid>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT "${RCAGENT_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Agent for remote-controlled vehicles")
set(CPACK_PACKAGE_DESCRIPTION
    "Turns the phone app's commands into the vehicle's outputs, stops the\nvehicle when commands stop, streams the camera, provisions WiFi and plays\nprompts.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Only the agent: the command-line phone is a development tool.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};rcagent;agent;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the media elements
# of the camera stream and TLS for the HTTPS clients built on GLib.
# The tools the agent runs: those every vehicle needs (boot-time network
# check and WiFi, the sound card, players, privileged commands, processes)
# are dependencies; those of one feature are recommended (the browser
# stream and its reload, QR provisioning, photos, the sibling program's
# archive and its helpers). The VPN client comes from its vendor's signed
# repository when it is first asked for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, glib-networking, gstreamer1.0-tools, gstreamer1.0-alsa, ffmpeg, alsa-utils, pulseaudio-utils, network-manager, iputils-ping, procps, sudo")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "chromium, xdotool, zbar-tools, fswebcam, p7zip-full, python3-pip, curl, wget, ufw")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Copyright and changelog where Debian keeps them; the changelog compressed
# as dpkg expects (no name or time stamp inside, so the package is the same
# at every build).
set(_doc ${CMAKE_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${_doc})
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
                OUTPUT_FILE ${_doc}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog _top LIMIT_COUNT 1)
if(NOT _top MATCHES "^rcagent \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${_doc}/changelog.gz
        DESTINATION share/doc/rcagent COMPONENT agent)
include(CPack)
