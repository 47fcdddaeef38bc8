# Writes INPUT's text into OUTPUT as a C++ raw string constant NAME, so code in
# another language lives in its own file and is still one with the library.
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P SarnetEmbedText.cmake
cmake_minimum_required(VERSION 3.20)
file(READ "${INPUT}" text)
set(delimiter "sarnet_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's delimiter )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${source} at build time; edit that file instead.\n"
  "#pragma once\n\n"
  "inline constexpr const char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
