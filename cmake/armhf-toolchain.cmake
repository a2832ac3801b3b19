# Debian 12 amd64 -> armhf (ARMv7 hard-float) with Debian multiarch (:armhf -dev packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
# Target binaries (test discovery, CTest) run under qemu-user, without -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
