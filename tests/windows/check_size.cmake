# cmake -DFILE=... -DLIMIT=bytes -P check_size.cmake: fails when FILE is larger.
file(SIZE "${FILE}" size)
math(EXPR kib "${size} / 1024")
message(STATUS "${FILE}: ${size} bytes (${kib} KiB), limit ${LIMIT}")
if(size GREATER LIMIT)
  message(FATAL_ERROR "${FILE} is ${size} bytes, above ${LIMIT}: too close to the image at 2 MiB")
endif()
