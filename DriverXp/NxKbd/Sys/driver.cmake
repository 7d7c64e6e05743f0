# NxKbd.sys: the keyboard driver (board type, key rows, analog samples), an
# image the driver host loads; NxKbd_drvobj for tests that link it in.
nx_add_driver(NxKbd SOURCES ${CMAKE_CURRENT_LIST_DIR}/NxKbd.cpp LIBS nxhardware)
