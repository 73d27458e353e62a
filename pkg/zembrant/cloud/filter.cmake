# The target filter: the expression language over the Instance record.
target_sources(zembrant_cloud PRIVATE ${CMAKE_CURRENT_LIST_DIR}/filter.cc)
target_link_libraries(zembrant_cloud PUBLIC zembrant_expression)

zembrant_test(filter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_test.cc
  LIBS zembrant_cloud)
