# The choice of TLS profile, from the TLS settings the tool read.
target_sources(zembrant_cloud PRIVATE ${CMAKE_CURRENT_LIST_DIR}/setup_tls.cc)
target_link_libraries(zembrant_cloud PUBLIC zembrant_cryptoutil zembrant_log)

zembrant_test(cloud_tls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_tls_test.cc
  LIBS zembrant_cloud zembrant_certgen)
