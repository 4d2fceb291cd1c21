# cmake -DIN=<file> -DOUT=<file> -DFROM=<text> -DTO=<text> -P replace_text.cmake
# Writes IN to OUT with FROM replaced by TO; fails when IN does not hold FROM, so that a check built on the change
# cannot go on passing after the text it changes has moved.
file(READ "${IN}" text)
string(FIND "${text}" "${FROM}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN} does not hold \"${FROM}\"")
endif()
string(REPLACE "${FROM}" "${TO}" text "${text}")
file(WRITE "${OUT}" "${text}")
