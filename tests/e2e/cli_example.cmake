# Runs tessaloom-cli on the bundled example into a fresh folder and checks the
# set folder it writes, then two runs that must fail with a message.
# Inputs: CLI (the program), SOURCE_DIR (the repository), WORK_DIR (scratch).

function(fail)
  message(FATAL_ERROR ${ARGN})
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(out "${WORK_DIR}/output")

execute_process(
  COMMAND "${CLI}" --moc "${SOURCE_DIR}/examples/castle.ldr" --library "${SOURCE_DIR}/examples/library" --output "${out}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
if(NOT rc EQUAL 0)
  fail("tessaloom-cli failed (${rc}):\n${stdout}\n${stderr}")
endif()
foreach(text "Parsing MOC file…" "castle.ldr — done!" "Files copied: 19" "Parts found: 8 / 9" "✗ 3062b x1 (Yellow)")
  string(FIND "${stdout}" "${text}" at)
  if(at EQUAL -1)
    fail("output lacks \"${text}\":\n${stdout}")
  endif()
endforeach()

# The set folder: colour folders with numbered copies of the library's files.
set(set_dir "${out}/moc_castle")
file(GLOB_RECURSE copies RELATIVE "${set_dir}" "${set_dir}/*.stl")
list(SORT copies)
set(expected
    Black/3024_plate_1x1_1.stl Black/3024_plate_1x1_2.stl
    Dark_Bluish_Grey/3020_plate_2x4_1.stl Dark_Bluish_Grey/3020_plate_2x4_2.stl
    Light_Bluish_Grey/3001_brick_2x4_1.stl Light_Bluish_Grey/3001_brick_2x4_2.stl
    Light_Bluish_Grey/3001_brick_2x4_3.stl Light_Bluish_Grey/3001_brick_2x4_4.stl
    Light_Bluish_Grey/3005_brick_1x1_1.stl Light_Bluish_Grey/3005_brick_1x1_2.stl
    Light_Bluish_Grey/3005_brick_1x1_3.stl Light_Bluish_Grey/3005_brick_1x1_4.stl
    Light_Bluish_Grey/3070_tile_1x1_1.stl Light_Bluish_Grey/3070_tile_1x1_2.stl
    Red/3003_brick_2x2_1.stl Red/3023_plate_1x2_1.stl Red/3023_plate_1x2_2.stl
    White/3069_tile_1x2_1.stl White/3069_tile_1x2_2.stl)
if(NOT copies STREQUAL expected)
  fail("set folder holds:\n${copies}\nexpected:\n${expected}")
endif()
file(SHA256 "${set_dir}/Light_Bluish_Grey/3001_brick_2x4_3.stl" copy_hash)
file(SHA256 "${SOURCE_DIR}/examples/library/3001_brick_2x4.stl" source_hash)
if(NOT copy_hash STREQUAL source_hash)
  fail("the copy differs from the library file")
endif()
file(READ "${set_dir}/missing_parts.txt" missing)
string(FIND "${missing}" "3062b x1 (Yellow)" at)
if(at EQUAL -1)
  fail("missing_parts.txt lacks 3062b:\n${missing}")
endif()

# Failures: a clear message and a non-zero exit code.
file(WRITE "${WORK_DIR}/list.txt" "3001\n")
foreach(case "${WORK_DIR}/absent.ldr|No such file or directory" "${WORK_DIR}/list.txt|Unsupported file format: .txt")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 moc)
  list(GET parts 1 text)
  execute_process(
    COMMAND "${CLI}" --moc "${moc}" --library "${SOURCE_DIR}/examples/library" --output "${WORK_DIR}/failed"
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  string(FIND "${stderr}" "Error: " at_error)
  string(FIND "${stderr}" "${text}" at_text)
  if(rc EQUAL 0 OR NOT at_error EQUAL 0 OR at_text EQUAL -1)
    fail("run with ${moc}: exit ${rc}, stderr:\n${stderr}\n(wanted \"${text}\")")
  endif()
endforeach()
