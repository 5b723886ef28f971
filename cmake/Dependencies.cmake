# Every outside library the engine uses, found once here so that subsystem
# libraries only name imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(absl REQUIRED)
find_package(glog REQUIRED)
find_package(gflags REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Ceres REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(tinyxml2 REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# Case folding and Unicode normalisation of file names.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# Zopfli ships no package configuration.
find_path(ZOPFLI_INCLUDE_DIR zopfli/zopfli.h REQUIRED)
find_library(ZOPFLI_LIBRARY zopfli REQUIRED)
add_library(lathe::zopfli UNKNOWN IMPORTED)
set_target_properties(lathe::zopfli PROPERTIES
  IMPORTED_LOCATION "${ZOPFLI_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZOPFLI_INCLUDE_DIR}")

# Debian's OpenCV core/imgproc development packages ship no CMake configuration.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_path(OPENCV_CVCONFIG_DIR opencv2/cvconfig.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(lathe::opencv INTERFACE IMPORTED)
set_target_properties(lathe::opencv PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OPENCV_INCLUDE_DIR};${OPENCV_CVCONFIG_DIR}"
  INTERFACE_LINK_LIBRARIES "${OPENCV_IMGPROC_LIBRARY};${OPENCV_CORE_LIBRARY}")

# GLM and sparsehash are header-only.
find_path(GLM_INCLUDE_DIR glm/glm.hpp REQUIRED)
find_path(SPARSEHASH_INCLUDE_DIR sparsehash/sparse_hash_map REQUIRED)
add_library(lathe::glm INTERFACE IMPORTED)
set_target_properties(lathe::glm PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${GLM_INCLUDE_DIR}")
add_library(lathe::sparsehash INTERFACE IMPORTED)
set_target_properties(lathe::sparsehash PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${SPARSEHASH_INCLUDE_DIR}")

if(LATHE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
