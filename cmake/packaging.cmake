# Install layout and the Debian package.
#
#   cmake --install BUILD                      everything under the prefix:
#       lib/mozilla/plugins/libnpvyr.so        where NPAPI browsers look
#       bin/vyrhost, bin/vyrdemoengine
#       include/vyrmark.h, lib/pkgconfig/vyrmark.pc, share/doc/vyrmark/
#   cmake --install BUILD --component plugin --prefix ~/.mozilla
#       with -DVYR_PLUGIN_DIR=plugins: the plug-in alone, for one user
#       (~/.mozilla/plugins/libnpvyr.so)
#   cpack --config BUILD/CPackConfig.cmake     a .deb that installs under /usr
include(GNUInstallDirs)

# Relative to the prefix, or absolute (for instance $HOME/.mozilla/plugins).
set(VYR_PLUGIN_DIR "lib/mozilla/plugins" CACHE STRING
    "Where the plug-in is installed; browsers look in /usr/lib/mozilla/plugins and ~/.mozilla/plugins")

install(TARGETS npvyr LIBRARY DESTINATION ${VYR_PLUGIN_DIR} COMPONENT plugin)
install(FILES ${PROJECT_SOURCE_DIR}/include/vyrmark/vyrmark.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/tools/example_host.c ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

if(IS_ABSOLUTE "${VYR_PLUGIN_DIR}")
    set(VYR_PC_PLUGINDIR "${VYR_PLUGIN_DIR}")
else()
    set(VYR_PC_PLUGINDIR "\${prefix}/${VYR_PLUGIN_DIR}")
endif()
set(VYR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
# The prefix is found from where the .pc file lies, so an install moved to
# another prefix (cmake --install --prefix, the .deb's /usr) still points right.
file(RELATIVE_PATH VYR_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VYR_PC_UP "${VYR_PC_UP}")
set(VYR_PC_PREFIX "\${pcfiledir}/${VYR_PC_UP}")
set(VYR_PC_LIBS "${CMAKE_DL_LIBS}")
if(VYR_PC_LIBS AND NOT VYR_PC_LIBS MATCHES "^-")
    set(VYR_PC_LIBS "-l${VYR_PC_LIBS}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyrmark.pc.in ${PROJECT_BINARY_DIR}/vyrmark.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyrmark.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(CPACK_PACKAGE_NAME "vyrmark")
set(CPACK_PACKAGE_VENDOR "Vyrmark")
set(CPACK_PACKAGE_CONTACT "Vyrmark developers <vyrmark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Browser plug-in that runs the VYR game engine, with a command-line host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vyrmark runs the VYR game engine inside page elements of NPAPI browsers and
 inside any program that loads its library. It downloads the engine, verifies
 its digest and installs it for the user. vyrhost drives it from the command
 line; vyrdemoengine is a small engine that shows the plumbing at work.")
find_program(VYR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VYR_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libx11-6")
endif()
# The plug-in loads the X libraries at run time, which shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libxt6")
include(CPack)
