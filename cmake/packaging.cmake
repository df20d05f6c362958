# Install layout and the Debian package. The plug-in, the header, the .pc
# file and the docs install from any configuration; tools/CMakeLists.txt adds
# vyrrelease, vyrhost and vyrdemoengine when it builds them.
#
#   cmake --install BUILD                      everything under the prefix:
#       lib/mozilla/plugins/libnpvyr.so        where NPAPI browsers look
#       bin/vyrrelease, bin/vyrhost, bin/vyrdemoengine (when the tools are built)
#       include/vyrmark.h, lib/pkgconfig/vyrmark.pc, share/doc/vyrmark/
#   cmake --install BUILD --component plugin --prefix ~/.mozilla
#       with -DVYR_PLUGIN_DIR=plugins: the plug-in alone, for one user
#       (~/.mozilla/plugins/libnpvyr.so)
#   cpack --config BUILD/CPackConfig.cmake     a .deb that installs under /usr,
#       named vyrmark_<version>_<architecture>.deb for the build's target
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

# The package's architecture is the target's: the build machine's for a
# native build, i386 for the i386 preset's 32-bit files built on x86_64. dpkg
# names it from the multiarch triplet the build targets.
find_program(VYR_DPKG dpkg)
find_program(VYR_DPKG_ARCHITECTURE dpkg-architecture)
set(VYR_DEB_BUILD_ARCH "")
if(VYR_DPKG)
    execute_process(COMMAND ${VYR_DPKG} --print-architecture
        OUTPUT_VARIABLE VYR_DEB_BUILD_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(VYR_DEB_ARCH "${VYR_DEB_BUILD_ARCH}")
if(VYR_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    # It warns that the triplet is not its compiler's; the answer stands.
    execute_process(COMMAND ${VYR_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE vyr_target_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        RESULT_VARIABLE vyr_target_arch_result)
    if(vyr_target_arch_result EQUAL 0 AND vyr_target_arch)
        set(VYR_DEB_ARCH "${vyr_target_arch}")
    endif()
endif()
# A -m32 build that names no triplet still makes 32-bit files.
if(VYR_DEB_ARCH STREQUAL "amd64" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VYR_DEB_ARCH "i386")
endif()

# Called once every install rule is known (after tools/): the .deb.
macro(vyr_package)
    set(CPACK_PACKAGE_NAME "vyrmark")
    set(CPACK_PACKAGE_VENDOR "Vyrmark")
    set(CPACK_PACKAGE_CONTACT "Vyrmark developers <vyrmark@localhost>")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Browser plug-in that runs the VYR game engine, with a command-line host")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_GENERATOR "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
    if(VYR_DEB_ARCH)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VYR_DEB_ARCH}")
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION "web")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vyrmark runs the VYR game engine inside page elements of NPAPI browsers and
 inside any program that loads its library. It downloads the engine, verifies
 its digest and installs it for the user. vyrhost drives it from the command
 line; vyrdemoengine is a small engine that shows the plumbing at work.")
    # dpkg-shlibdeps names the packages that hold the libraries the files
    # were linked with. For a package of another architecture than the build
    # machine's those are the machine's own multilib packages (lib32stdc++6
    # for i386 on x86_64), which the target system does not have: there, and
    # without dpkg-shlibdeps, the list is written out. Package names mean the
    # package's own architecture; the floors are those dpkg-shlibdeps finds
    # for these sources on Debian 12.
    find_program(VYR_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(VYR_DPKG_SHLIBDEPS AND VYR_DEB_ARCH STREQUAL VYR_DEB_BUILD_ARCH)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS
            "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 11)")
        if(TARGET vyrhost)
            string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libx11-6")
        endif()
    endif()
    # The plug-in loads the X libraries at run time, which shlibdeps cannot see.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libxt6")
    include(CPack)
endmacro()
