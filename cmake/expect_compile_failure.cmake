# cmake -DBUILD=<build tree> -DTARGET=<target> -DEXPECT=<regular expression> -P expect_compile_failure.cmake
# Builds TARGET and passes only when the build fails with EXPECT in its output: a change the code must refuse is
# refused, and for the reason it must be.
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target "${TARGET}" RESULT_VARIABLE result
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but must not:\n${out}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed to compile, but without \"${EXPECT}\" in its output:\n${out}")
endif()
message("${TARGET} does not compile, as it must not:\n${out}")
