# The fuzz targets: NAME SOURCE MODULES... (the entry function is in fuzz/NAME/SOURCE, its seed
# corpus in fuzz/NAME/corpus). Built as libFuzzer programs by the fuzz preset, replayed over their
# corpus by the test suite.
set(QV_FUZZ_TARGETS
  "argread fuzz.cpp cli"
  "args fuzz.cpp cli"
  "body fuzz.cpp sdk"
  "cli fuzz.cpp cli"
  "csv fuzz.cpp csv"
  "messaging message_fuzz.cpp messaging"
  "paths fuzz.cpp json"
  "pretty fuzz.cpp json"
  "records fuzz.cpp sdk"
  "scan fuzz.cpp json"
  "urls fuzz.cpp sdk text")
