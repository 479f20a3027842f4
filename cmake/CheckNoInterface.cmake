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
# Code of the interface: functions, objects, vtables or type information of namespace appkit, defined
# here or wanted from a library. A pointer to an appkit type inside a library template's name (a
# cache of images kept by the tag lists, say) carries no interface code and does not count.
string(REGEX MATCHALL "\n[0-9a-f ]* [A-Za-z] (vtable for |typeinfo for |typeinfo name for |guard variable for |non-virtual thunk to )?appkit::[A-Za-z_]*"
       appkit "\n${symbols}")
string(REGEX REPLACE "\n[0-9a-f ]* [A-Za-z] " "" appkit "${appkit}")
list(REMOVE_DUPLICATES appkit)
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
