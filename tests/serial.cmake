# Suites that attach loop devices or mount file systems run alone.
set_tests_properties(loopdisk PROPERTIES RUN_SERIAL TRUE)
set_tests_properties(stick PROPERTIES RUN_SERIAL TRUE)
