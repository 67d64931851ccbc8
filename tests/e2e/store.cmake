# The engine store's requests end to end: a storeMigrate cut-over against the
# real corrald, with the files checked by the store's own readers.
vantory_e2e_test(engine_store_e2e_test e2e/store_migrate_test.cpp LIBS vantory_cutover vantory_testing)
