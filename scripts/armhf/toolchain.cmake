# Cross build for 32-bit ARM with hardware floating point (armhf), run under qemu-arm user-mode emulation.
# The target has VFPv4 and NEON, so fused multiply-add instructions exist there: a contraction that
# slipped past the project's -ffp-contract=off would change results (scripts/test-armhf rejects any
# fused instruction in the built kernel and module).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(crop_merge_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${crop_merge_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${crop_merge_triplet}-g++)

set(crop_merge_arm_flags "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
# GCC 12.2 for this 32-bit target reports overlapping copies inside libstdc++'s own inlined
# basic_string code for plain concatenations such as "\"" + std::string(s) (a known false positive,
# GCC bug 105329); the host builds keep the warning an error, here it stays a warning. -Wpsabi only
# notes an argument-passing change of GCC 7.1, which concerns nobody who builds everything with one compiler.
set(crop_merge_arm_warnings "-Wno-error=restrict -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${crop_merge_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${crop_merge_arm_flags} ${crop_merge_arm_warnings}")

# Debian's cross toolchain keeps the target's libraries under /usr/arm-linux-gnueabihf; search only
# there for libraries and headers, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${crop_merge_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test executables through the emulator, with the cross
# toolchain's own C and C++ runtime.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${crop_merge_triplet})
