# The committed type K table is exactly what its generator computes from the
# reference-function coefficients.
add_test(NAME rdo_type_k_table_generated
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/src/rdoReader/gen_type_k_table.py
          --check ${CMAKE_SOURCE_DIR}/src/rdoReader/type_k_table.inc)
