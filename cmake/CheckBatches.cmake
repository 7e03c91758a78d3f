# cmake -DBUILD_DIR=<build folder> -P CheckBatches.cmake
# Fails unless the build folder holds library batches and each of their lines includes a source by its path relative
# to the source folder.
file(GLOB_RECURSE batches "${BUILD_DIR}/src/batch_*.cpp")
list(FILTER batches INCLUDE REGEX "_batches/batch_[0-9]+\\.cpp$")
list(LENGTH batches count)
if(count EQUAL 0)
  message(FATAL_ERROR "no library batches under ${BUILD_DIR}/src")
endif()
foreach(batch IN LISTS batches)
  file(STRINGS "${batch}" lines)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#include \"src/[^\"]+\\.cpp\"$")
      message(FATAL_ERROR "${batch}: not a source relative to the source folder: ${line}")
    endif()
  endforeach()
endforeach()
message(STATUS "${count} batches, every source named relative to the source folder")
