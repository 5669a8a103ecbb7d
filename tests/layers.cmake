# The folders of src/ form layers: no include may run upward unless it is one
# of the exceptions listed with its reason in scripts/check-layers.
find_package(Python3 COMPONENTS Interpreter)
add_test(NAME check_layers COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR})
