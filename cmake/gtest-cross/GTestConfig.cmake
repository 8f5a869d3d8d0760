# find_package(GTest) in a cross build: the targets come from
# build-googletest.cmake, built from source beside the project.
if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
  set(GTest_FOUND TRUE)
  set(GTEST_FOUND TRUE)
else()
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "GoogleTest sources not found at ${GOOGLETEST_SOURCE_DIR}")
endif()
