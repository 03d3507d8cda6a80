# cmake -DOUT=<file> "-DIN=<file>|<file>..." -P concat.cmake: the files one after the other.
string(REPLACE "|" ";" parts "${IN}")
set(text "")
foreach(part IN LISTS parts)
  file(READ "${part}" content)
  string(APPEND text "${content}")
endforeach()
file(WRITE "${OUT}" "${text}")
