# Cross toolchain for the tablet: 32-bit ARM hard-float (Cortex-A7, NEON), Debian's
# arm-linux-gnueabihf cross compilers, libraries from an unpacked Debian armhf sysroot.
#
# The sysroot comes from -DLUMIVANE_ARMHF_SYSROOT=DIR or the environment variable of the
# same name (tools/build-armhf.sh sets both). pkg-config is pointed at the sysroot only,
# so no library of the build machine can leak into the armhf build.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(NOT LUMIVANE_ARMHF_SYSROOT)
    set(LUMIVANE_ARMHF_SYSROOT "$ENV{LUMIVANE_ARMHF_SYSROOT}")
endif()
if(NOT LUMIVANE_ARMHF_SYSROOT OR NOT IS_DIRECTORY "${LUMIVANE_ARMHF_SYSROOT}")
    message(FATAL_ERROR "armhf toolchain: set LUMIVANE_ARMHF_SYSROOT to the unpacked armhf sysroot")
endif()
# try_compile projects load this file again: hand the sysroot on to them.
set(ENV{LUMIVANE_ARMHF_SYSROOT} "${LUMIVANE_ARMHF_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVANE_ARMHF_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT "${LUMIVANE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${LUMIVANE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(armFlags "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${armFlags}")
set(CMAKE_CXX_FLAGS_INIT "${armFlags}")

# The cross g++ would otherwise find the glibc and libstdc++ of its own cross packages
# before the sysroot's; -rpath-link lets the linker follow the libraries' own needs.
set(armLib "${LUMIVANE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
set(armBaseLib "${LUMIVANE_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
set(armLinkFlags "-L${armLib} -L${armBaseLib} -Wl,-rpath-link,${armLib} -Wl,-rpath-link,${armBaseLib}")
# DT_RPATH rather than DT_RUNPATH: an executable's RPATH also serves its libraries' own needs,
# so a bundle's $ORIGIN/lib reaches every library in it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${armLinkFlags} -Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${armLinkFlags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${armLinkFlags}")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LUMIVANE_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${armLib}/pkgconfig:${LUMIVANE_ARMHF_SYSROOT}/usr/lib/pkgconfig:${LUMIVANE_ARMHF_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Lets ctest and try_run start armhf programs under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a7 -L "${LUMIVANE_ARMHF_SYSROOT}")
