# A headless program must link no interface or drawing code: no appkit symbol in the binary, no
# cairo or pango among its shared libraries or symbols.
# cmake -DTOOL=path/to/program [-DNAME=what] -P CheckNoInterface.cmake
find_program(NM nm REQUIRED)
find_program(LDD ldd REQUIRED)
if(NOT NAME)
  get_filename_component(NAME ${TOOL} NAME)
endif()
execute_process(COMMAND ${NM} -C ${TOOL} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${TOOL}")
endif()
# Code of the interface: every symbol, defined here or wanted from a library, whose name holds a type
# or function of namespace appkit: its functions, objects, vtables and type information, and the
# library templates made for its types (a cache of images kept by the tag lists, say), which put
# interface types into the data layer even when no appkit code is called.
string(REGEX MATCHALL "\n[0-9a-f ]* [A-Za-z] [^\n]*appkit::[^\n]*" appkit "\n${symbols}")
string(REGEX REPLACE "\n[0-9a-f ]* [A-Za-z] " "" appkit "${appkit}")
list(REMOVE_DUPLICATES appkit)
list(LENGTH appkit count)
if(count GREATER 20)
  list(SUBLIST appkit 0 20 appkit)
  list(APPEND appkit "(${count} in all)")
endif()
list(JOIN appkit "\n" appkit)
string(REGEX MATCHALL "[^\n]* [A-Za-z] (cairo_|pango_)[^\n]*" drawing "${symbols}")
execute_process(COMMAND ${LDD} ${TOOL} OUTPUT_VARIABLE libraries RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd failed on ${TOOL}")
endif()
string(REGEX MATCHALL "[^\n]*(cairo|pango|platform_appkit)[^\n]*" linked "${libraries}")
if(appkit OR drawing OR linked)
  message(FATAL_ERROR "${NAME} links interface code:\n${appkit}\n${drawing}\n${linked}")
endif()
message(STATUS "${NAME} links no interface or drawing code")
