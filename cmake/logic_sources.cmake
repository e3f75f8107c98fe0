# The logic's sources (front end, archive writer, deflate engine), relative
# to the project's root: one list for the program's build and the fuzzers'.
set(VELMOR_LOGIC_SOURCES
  app/driver.cpp
  app/output.cpp
  app/arguments.cpp
  archive/format.cpp
  archive/output_file.cpp
  archive/walk.cpp
  archive/pack.cpp
  archive/pool.cpp
  archive/ahead.cpp
  archive/deflate/engine.cpp
  archive/deflate/blocks.cpp)
